// tarnwell-e2e-clone-driver: a GTK module that the real tarnwell loads from GTK_MODULES. Once
// the window's page has loaded, it walks the user's road in that page: two connections made in
// the profile editor, the wizard from the Source step to the started clone, and the progress
// view until the clone has ended. The road's inputs come from the JSON file named by
// TARNWELL_E2E_CLONE (source and destination profile fields, the two database names). Each step
// writes one JSON line on standard output; the last line is the journey's outcome.
// With "viewRestarts" in the journey, the road waits after the start of the clone for the test
// to end the page's web process twice: the page must come back on the running clone after the
// first end, and the second, soon after, must bring the shell's message instead of a new page;
// its "Reload" brings the page back once more, and the clone is then watched to its end (with
// "quitAtMessage", its "Quit" is chosen instead, and the program ends). With
// "untilTitle", the road opens the Activity log and waits for that title before it watches on;
// there, "others" (destination names) starts one more clone of the source to each through the
// page's bridge, as the wizard would, and "look" (a page's name) opens that page once the
// title is reached (the step "look"), for "lookSeconds", before the clone is watched.
// With "road": "locked-keyring", the road is another: the saved profile named by "profile" is
// tested from its editor and from its row's menu, then chosen as the wizard's source, and each
// step reports what the page answered.
#include "../e2e_probe/page.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
using tarnwell::testing::in_page;
using tarnwell::testing::report;
using tarnwell::testing::shown_message_dialog;
using tarnwell::testing::shown_view;

// What every step's script starts with. Each wait ends on the state it waits for; its minute is
// only a bound against a hang, long enough for a loaded machine.
constexpr const char* kHelpers = R"JS(
const shownText = () => (document.querySelector('main') ?? document.body).innerText.slice(0, 1500);
const until = async (what, test, ms = 60000) => {
  for (const end = Date.now() + ms; Date.now() < end;) {
    const found = test();
    if (found) return found;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`waited ${ms / 1000} s for ${what}; the page shows: ${shownText()}`);
};
const visible = (e) => !!e && e.getClientRects().length > 0;
const text = (e) => (e?.textContent ?? '').replace(/\s+/g, ' ').trim();
// Whether some element inside e shows exactly this text on its own.
// A name the page may break holds only <wbr> elements: it counts as one text.
const shows = (e, wanted) =>
  [...e.querySelectorAll('*')].some(
    (c) => [...c.children].every((k) => k.tagName === 'WBR') && text(c) === wanted);
const enabled = (e) => visible(e) && !e.disabled ? e : null;
const control = (label) => {
  for (const l of document.querySelectorAll('label[for]')) {
    const c = text(l) === label && document.getElementById(l.htmlFor);
    if (visible(c)) return c;
  }
  return null;
};
// A button by its label, its text, or a text of its own beside an icon or a shortcut.
const button = (name, within = document) => [...within.querySelectorAll('button')].find((b) => enabled(b) &&
  (b.getAttribute('aria-label') === name || text(b) === name || shows(b, name))) ?? null;
const click = async (name, within) => (await until(`the button "${name}"`, () => button(name, within))).click();
const fill = async (label, value) => {
  const input = await until(`the field "${label}"`, () => enabled(control(label)));
  const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement : HTMLInputElement;
  Object.getOwnPropertyDescriptor(proto.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await until(`the field "${label}" to hold its text`, () => input.value === value);
};
const press = (e, key) => e.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
// A select is opened and its option taken from the keyboard, as the pointer's release could
// land on another option of a list opening under it.
const choose = async (label, option) => {
  const trigger = await until(`the select "${label}"`, () => enabled(control(label)));
  trigger.focus();
  press(trigger, 'Enter');
  const item = await until(`the option "${option}" of "${label}"`,
    () => [...document.querySelectorAll('[role=option]')].find((o) => shows(o, option)));
  press(item, 'Enter');
  await until(`"${label}" to show "${option}"`,
    () => !document.querySelector('[role=listbox]') && shows(trigger, option));
};
const radio = async (name) => {
  const item = await until(`the choice "${name}"`, () => [...document.querySelectorAll('[role=radio]')].find(
    (r) => enabled(r) && text(r.closest('label')) === name));
  item.click();
  await until(`"${name}" to be chosen`, () => item.getAttribute('aria-checked') === 'true');
};
const testId = (id) => document.querySelector(`[data-testid=${id}]`);
const navigate = async (page) => {
  await click(page, await until('the main navigation', () => document.querySelector('nav[aria-label=Main]')));
  await until(`the page "${page}"`, () => text(document.querySelector('main h1')) === page);
};
)JS";

// The page that comes back after its web process ended: it says so and shows the running clone.
constexpr const char* kResumed = R"JS(
const notice = await until('the notice of the restart', () => [...document.querySelectorAll('[data-sonner-toast]')]
  .find((t) => text(t).includes('The view was restarted')));
await until('the clone page', () => text(document.querySelector('main h1')) === 'Clone Database');
const view = await until('the running clone', () => {
  const v = testId('clone-progress');
  return v && shows(v, journey.destinationDatabase) && testId('progress-title') && v;
});
const title = text(testId('progress-title'));
if (title === 'Clone completed and verified' || title.startsWith('Failed')) throw new Error(text(view));
return `${text(notice)} | ${title}`;
)JS";

// With "untilTitle" in the journey: the Activity log opened, then the view watched until its
// title reads that (the benchmark of the running view measures from there).
constexpr const char* kStage = R"JS(
(await until('the Activity toggle', () => document.querySelector('[data-testid=activity] button[aria-expanded=false]'))).click();
await until('the log', () => testId('log-view'));
await until(`the title "${journey.untilTitle}"`, () => text(testId('progress-title')) === journey.untilTitle, 300000);
return text(testId('progress-title'));
)JS";

// With "others" in the journey: one more clone of the same source to each name, validated and
// started through the page's bridge with the limit of clones at once raised to fit; the page
// learns of them from their events.
constexpr const char* kOthers = R"JS(
const ipc = window.__TARNWELL_IPC__;
// As many clones at once as the journey runs: a user raises the limit in Settings.
const settings = await ipc.invoke('get_settings', {});
await ipc.invoke('update_settings', { settings: { ...settings, maxConcurrentOperations: journey.others.length + 1 } });
const profiles = await ipc.invoke('list_profiles', {});
const id = (name) => profiles.find((p) => p.name === name).id;
const started = [];
for (const destinationDatabase of journey.others) {
  const plan = await ipc.invoke('validate_clone', { request: {
    sourceProfileId: id(journey.source.name), sourceDatabase: journey.sourceDatabase,
    destinationProfileId: id(journey.destination.name), destinationDatabase, backupDestination: false } });
  started.push(await ipc.invoke('start_clone', { planId: plan.planId, confirmation: null }));
}
return `${started.length} more clones`;
)JS";

// With "look" in the journey: that page opened, where the benchmark measures.
constexpr const char* kLook = R"JS(
if (journey.look) await navigate(journey.look);
return text(document.querySelector('main h1'));
)JS";

// After "lookSeconds" on that page, back to the progress view to watch the clone to its end.
constexpr const char* kBack = R"JS(
await new Promise((r) => setTimeout(r, journey.lookSeconds * 1000));
await navigate('Clone Database');
return text(testId('progress-title'));
)JS";

// The waits for the test's end of the web process and for what follows it, in polls of 100 ms:
// a bound against a hang on a loaded machine.
constexpr int kBoundPolls = 1200;

// The road, one script per step; `journey` holds the inputs.
struct Step {
  const char* name;
  const char* body;
};

const std::vector<Step> kSteps = {
    {"profiles", R"JS(
await navigate('Connections');
for (const profile of [journey.source, journey.destination]) {
  await click('New connection');
  const editor = await until('the profile editor', () => document.querySelector('[role=dialog]'));
  await fill('Profile name', profile.name);
  await fill('MySQL host', profile.host);
  await fill('Port', profile.port);
  await fill('MySQL username', profile.user);
  await fill('MySQL password', profile.password);
  await click('Create connection', editor);
  await until(`the editor of ${profile.name} to close`, () => !editor.isConnected);
  await until(`the row of ${profile.name}`, () => [...document.querySelectorAll('tbody tr')].find(
    (row) => shows(row, profile.name)));
}
return 'two connections listed';
)JS"},
    {"source", R"JS(
await navigate('Clone Database');
await choose('Source connection', journey.source.name);
await choose('Source database', journey.sourceDatabase);
const summary = await until('the source summary', () => testId('source-summary'));
await click('Continue');
return text(summary);
)JS"},
    // The destination list is loaded before the new name is given: a loaded list that holds the
    // proposed name switches the step to "Existing database".
    {"destination", R"JS(
await choose('Destination connection', journey.destination.name);
await radio('Existing database');
await until('the destination list', () => enabled(control('Existing database')));
await radio('New database name');
await fill('New database name', journey.destinationDatabase);
await click('Check');
const summary = await until('the summary of the new database', () => {
  const s = testId('destination-summary');
  return s && shows(s, journey.destinationDatabase) && shows(s, 'Does not exist (will be created)') && s;
});
await click('Continue');
return text(summary);
)JS"},
    {"validate", R"JS(
const summary = await until('the validation', () => testId('validation-summary') ||
  [...document.querySelectorAll('[role=alert]')].find((a) => text(a).startsWith('Validation could not run')));
if (!text(summary).startsWith('All mandatory checks passed')) throw new Error(shownText());
await click('Continue');
return text(summary);
)JS"},
    {"confirm", R"JS(
await click('Start clone…');
const alert = await until('the final alert', () => document.querySelector('[role=alertdialog]'));
const question = text(alert.querySelector('h2'));
await click('Start clone', alert);
await until('the progress view', () => testId('progress-title'));
return question;
)JS"},
    // The clone's own minute restarts with every new title: the bound is per stage.
    {"clone", R"JS(
const titles = [];
for (;;) {
  const title = await until(`a title after "${titles.at(-1)}"`, () => {
    const t = text(testId('progress-title'));
    return t !== titles.at(-1) && t;
  });
  titles.push(title);
  if (title === 'Clone completed and verified') return titles.join(' → ');
  if (title.startsWith('Failed') || title.startsWith('Cancelled')) {
    throw new Error(`${titles.join(' → ')}: ${text(testId('clone-progress'))}`);
  }
}
)JS"},
};

// A saved profile tested where a user tests it, and its databases listed in the wizard: each
// step waits for the page's answer, whatever it says, and reports its text.
const std::vector<Step> kLockedKeyringSteps = {
    {"editor", R"JS(
await navigate('Connections');
const row = await until(`the row of ${journey.profile}`, () => [...document.querySelectorAll('tbody tr')].find(
  (r) => shows(r, journey.profile)));
row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
const editor = await until('the profile editor', () => document.querySelector('[role=dialog]'));
await click('Test MySQL', editor);
const outcome = await until('the outcome of the test',
  () => editor.querySelector('[role=alert], [data-testid=mysql-test-result]'))
  .catch((e) => { throw new Error(`${e.message} | the editor shows: ${text(editor)}`); });
const shown = text(outcome);
await click('Cancel', editor);
await until('the editor to close', () => !editor.isConnected);
return shown;
)JS"},
    {"row", R"JS(
const row = await until(`the row of ${journey.profile}`, () => [...document.querySelectorAll('tbody tr')].find(
  (r) => shows(r, journey.profile)));
const actions = await until('the menu button of the row', () => button(`Actions for ${journey.profile}`, row));
actions.focus();
press(actions, 'Enter');
const item = await until('the menu item "Test MySQL connection"', () => [...document.querySelectorAll('[role=menuitem]')]
  .find((i) => text(i) === 'Test MySQL connection'));
item.click();
const toast = await until('the toast of the test', () => [...document.querySelectorAll('[data-sonner-toast]')]
  .find((t) => text(t).startsWith(`${journey.profile}: `)));
return text(toast);
)JS"},
    {"databases", R"JS(
await navigate('Clone Database');
await choose('Source connection', journey.profile);
const answer = await until('the database list', () =>
  [...document.querySelectorAll('main [role=alert]')].find((a) => /^(Could not list databases|Credential store error)/.test(text(a))) ||
  enabled(control('Source database')));
return answer.getAttribute('role') === 'alert' ? text(answer) : 'databases listed';
)JS"},
};

class Driver {
 public:
  explicit Driver(json journey)
      : journey_(std::move(journey)),
        steps_(journey_.value("road", "") == "locked-keyring" ? &kLockedKeyringSteps : &kSteps) {}

  void start() { poll(&Driver::find_page); }

 private:
  using Poll = gboolean (Driver::*)();

  // Calls `test` every 100 ms until it answers G_SOURCE_REMOVE; with a bound, a wait that
  // outlasts that many calls ends the journey as failed at `name`.
  void poll(Poll test, const char* name = nullptr, int bound = 0) {
    polled_ = test;
    poll_name_ = name;
    polls_left_ = bound;
    g_timeout_add(
        100,
        +[](gpointer self) -> gboolean {
          auto* driver = static_cast<Driver*>(self);
          if (driver->poll_name_ && --driver->polls_left_ < 0) {
            report({{"probe", "step"},
                    {"step", driver->poll_name_},
                    {"ok", false},
                    {"shown", "no end of the wait"}});
            report({{"probe", "journey"}, {"outcome", "failed"}, {"step", driver->poll_name_}});
            return G_SOURCE_REMOVE;
          }
          return (driver->*driver->polled_)();
        },
        this);
  }

  // The application's page, loaded: not the empty view before its first load.
  bool page_loaded() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && std::string_view(uri).rfind("tarnwell:", 0) == 0 &&
           !webkit_web_view_is_loading(view_);
  }

  gboolean find_page() {
    if (!view_) {
      view_ = shown_view();
      if (view_) watch_view();
    }
    if (!page_loaded()) return G_SOURCE_CONTINUE;
    run_step(0);
    return G_SOURCE_REMOVE;
  }

  void watch_view() {
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                    gpointer self) { ++static_cast<Driver*>(self)->ends_; }),
                     this);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_STARTED) ++static_cast<Driver*>(self)->loads_;
                     }),
                     this);
  }

  void run_step(std::size_t index) {
    if (index == steps_->size()) {
      report({{"probe", "journey"}, {"outcome", "completed"}});
      return;
    }
    const Step& step = (*steps_)[index];
    if (std::string_view(step.name) == "clone" && journey_.contains("untilTitle") && !staged_) {
      run_script("others", journey_.contains("others") ? kOthers : "return 'none';", [this, index] {
        run_script("stage", kStage, [this, index] {
          run_script("look", kLook, [this, index] {
            staged_ = true;
            if (!journey_.contains("look")) return run_step(index);
            run_script("back", kBack, [this, index] { run_step(index); });
          });
        });
      });
      return;
    }
    if (std::string_view(step.name) == "clone" && journey_.value("viewRestarts", false) &&
        ends_ == 0) {
      clone_step_ = index;
      loads_seen_ = loads_;
      poll(&Driver::await_first_end, "resumed", kBoundPolls);
      return;
    }
    run_script(step.name, step.body, [this, index] { run_step(index + 1); });
  }

  void run_script(const char* name, const char* script, std::function<void()> next) {
    const std::string body = std::string("const journey = ") + journey_.dump() + ";" + kHelpers +
                             "try {" + script +
                             "} catch (e) { return 'failed: ' + (e?.message ?? e); }";
    in_page(view_, body.c_str(), [name, next = std::move(next)](std::string shown) {
      const bool failed = shown.rfind("failed: ", 0) == 0 || shown.rfind("script error", 0) == 0;
      report({{"probe", "step"}, {"step", name}, {"ok", !failed}, {"shown", shown}});
      if (failed) {
        report({{"probe", "journey"}, {"outcome", "failed"}, {"step", name}});
      } else {
        next();
      }
    });
  }

  // The first end: the shell loads the page again on its own.
  gboolean await_first_end() {
    if (ends_ < 1 || loads_ == loads_seen_ || !page_loaded()) return G_SOURCE_CONTINUE;
    run_script("resumed", kResumed, [this] {
      loads_seen_ = loads_;
      poll(&Driver::await_message, "message", kBoundPolls);
    });
    return G_SOURCE_REMOVE;
  }

  // The second end: no new page, the shell's message instead.
  gboolean await_message() {
    if (ends_ < 2) return G_SOURCE_CONTINUE;
    if (loads_ != loads_seen_) {
      report({{"probe", "step"}, {"step", "message"}, {"ok", false}, {"shown", "a new page"}});
      report({{"probe", "journey"}, {"outcome", "failed"}, {"step", "message"}});
      return G_SOURCE_REMOVE;
    }
    GtkMessageDialog* found = shown_message_dialog();
    if (!found) return G_SOURCE_CONTINUE;
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(found, "text", &text, "secondary-text", &secondary, nullptr);
    const std::string shown = std::string(text ? text : "") + " | " + (secondary ? secondary : "");
    g_free(text);
    g_free(secondary);
    report({{"probe", "step"}, {"step", "message"}, {"ok", true}, {"shown", shown}});
    // Its confirming button quits; the other reloads.
    if (journey_.value("quitAtMessage", false)) {
      gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_OK);
      return G_SOURCE_REMOVE;
    }
    gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
    poll(&Driver::await_reload, "reloaded", kBoundPolls);
    return G_SOURCE_REMOVE;
  }

  // The message's Reload: the page comes back once more, and the clone is watched to its end.
  gboolean await_reload() {
    if (loads_ == loads_seen_ || !page_loaded()) return G_SOURCE_CONTINUE;
    run_script("reloaded", kResumed, [this] { run_script_at(clone_step_); });
    return G_SOURCE_REMOVE;
  }

  void run_script_at(std::size_t index) {
    const Step& step = (*steps_)[index];
    run_script(step.name, step.body, [this, index] { run_step(index + 1); });
  }

  json journey_;
  const std::vector<Step>* steps_;
  WebKitWebView* view_ = nullptr;
  Poll polled_ = nullptr;
  const char* poll_name_ = nullptr;
  int polls_left_ = 0;
  int ends_ = 0;
  int loads_ = 0;
  int loads_seen_ = 0;
  std::size_t clone_step_ = 0;
  bool staged_ = false;
};

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  // The web engine's processes, and whatever the program starts, stay without the driver.
  g_unsetenv("GTK_MODULES");
  tarnwell::testing::take_standard_output();
  const char* path = std::getenv("TARNWELL_E2E_CLONE");
  std::ifstream file(path ? path : "");
  json journey = json::parse(std::istreambuf_iterator<char>(file), {}, nullptr, false);
  if (!journey.is_object()) {
    report({{"probe", "journey"},
            {"outcome", "failed"},
            {"step", "no journey in TARNWELL_E2E_CLONE"}});
    return;
  }
  static Driver driver(std::move(journey));
  driver.start();
}
