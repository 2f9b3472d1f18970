/*
 * Runs the dump tool and streams its output into a private file, passing the login through a
 * temporary option file instead of the command line. run_dump writes that file, creates the output
 * and starts the child; a thread then collects standard error while a pooled task copies standard
 * output, and the caller waits on the writer and the cancellation token together. A result needs a
 * successful writer, a successful exit and no error line. The option file's guard zeroes and
 * unlinks it, and remove_stale_option_files sweeps up those an interrupted run left behind.
 */
#include "services/dump/database_exporter.h"

#include "platform/durable_file.h"
#include "platform/process_spawn.h"
#include "platform/user_folders.h"
#include "runtime/tasks.h"
#include "util/errno_text.h"
#include "util/fd.h"
#include "util/format.h"
#include "util/log.h"
#include "util/redact.h"
#include "util/utf8.h"
#include "util/uuid.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

namespace tarnwell {

namespace {

constexpr std::string_view kLogTarget = "tarnwell_lib::services::database_exporter";

// Accepts exactly "client-", 32 lower-case hex digits and ".cnf", 43 characters in all. The length
// is tested first, so the substr calls below stay in range. Anything else in a swept folder is
// left alone.
bool is_option_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "client-";
  constexpr std::string_view kSuffix = ".cnf";
  if (name.size() != kPrefix.size() + 32 + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  if (name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  auto hex = name.substr(kPrefix.size(), 32);
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Decides whether one line of error output is an error line, fed in pieces of any size, so a
// line of any length is judged whole without being kept.
class LineClassifier {
 public:
  void feed(std::string_view piece) {
    // The end of the previous piece goes in front of the new one, so a word split between two
    // reads is still found: "got er" followed by "rno 28" makes "got errno 28".
    std::string window = tail_;
    window.reserve(tail_.size() + piece.size());
    for (char c : piece) window.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    error_ = error_ || window.find("error") != std::string::npos ||
             window.find("got errno") != std::string::npos ||
             window.find("couldn't") != std::string::npos;
    warning_ = warning_ || window.find("warning") != std::string::npos;
    // Eight characters are enough because the longest phrase, "got errno", has nine: any split
    // leaves at most eight of them in the earlier piece.
    tail_ = window.substr(window.size() - std::min<std::size_t>(window.size(), 8));
  }
  // A warning mark anywhere in the line outweighs an error mark, in whichever order they came.
  // That is why both flags are kept until the line ends.
  bool is_error() const { return error_ && !warning_; }
  void reset() { *this = LineClassifier(); }

 private:
  std::string tail_;
  bool error_ = false;
  bool warning_ = false;
};

// Keeps the tool's error output within bounds: whole lines from the start up to a first budget,
// then only error lines up to a second one. Whole lines only, so the redactor always sees a
// secret entire. Every line is still classified.
class StderrCollector {
 public:
  // Cuts the input at newlines and keeps the newline with its line. A line may arrive over many
  // calls; it is judged when its newline comes or when finish is called.
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      auto nl = bytes.find('\n');
      auto piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
      classifier_.feed(piece);
      line_bytes_ += piece.size();
      if (line_.size() + piece.size() <= kLineKeep) {
        line_.append(piece);
      } else {
        // The flag stays set until the line ends, so later pieces that fit the emptied buffer
        // again do not make a fragment look like a whole line. line_bytes_ goes on counting the
        // full length for the omitted total.
        line_too_long_ = true;
        line_.clear();
      }
      bytes.remove_prefix(piece.size());
      if (nl != std::string_view::npos) end_line();
    }
  }
  // Judges a last line that has no newline. Without this call, that line would be missing from
  // both the text and the error flag.
  void finish() {
    if (line_bytes_ > 0) end_line();
  }
  bool has_error_line() const { return has_error_; }
  std::string text() const {
    std::string out = to_valid_utf8(kept_);
    if (omitted_ > 0) out += fmt::format("[{} bytes of standard error not kept]\n", omitted_);
    return redact(out);
  }

 private:
  // The first budget is 1,048,576 bytes and the second adds 262,144 for error lines, so the kept
  // text stays within 1,310,720 bytes. A single line over 65,536 bytes is not kept at all.
  static constexpr std::size_t kKeepBytes = 1 << 20;
  static constexpr std::size_t kErrorKeepBytes = 256 << 10;
  static constexpr std::size_t kLineKeep = 64 << 10;

  void end_line() {
    bool error = classifier_.is_error();
    has_error_ = has_error_ || error;
    bool kept = false;
    if (!line_too_long_) {
      if (!first_full_ && kept_.size() + line_.size() <= kKeepBytes) {
        kept = true;
      } else {
        // Once one line does not fit, the first budget stays closed, even to shorter lines that
        // would. With 1,048,000 bytes kept, a line of 1,000 closes it, and from then on just error
        // lines are added.
        first_full_ = true;
        kept = error && kept_.size() + line_.size() <= kKeepBytes + kErrorKeepBytes;
      }
    }
    if (kept) {
      kept_ += line_;
    } else {
      omitted_ += line_bytes_;
    }
    line_.clear();
    line_bytes_ = 0;
    line_too_long_ = false;
    classifier_.reset();
  }

  std::string kept_;
  std::string line_;
  std::uint64_t line_bytes_ = 0;
  bool line_too_long_ = false;
  bool first_full_ = false;
  bool has_error_ = false;
  std::uint64_t omitted_ = 0;
  LineClassifier classifier_;
};

// Reads the error pipe to its end (or until the token is cancelled) in 8 KiB reads.
void collect_stderr(int fd, const CancellationToken& token, StderrCollector& out) {
  char buffer[8192];
  for (;;) {
    // Waiting on the token's descriptor as well ends the read on cancellation, even if some
    // process still holds the pipe open without writing.
    pollfd fds[2] = {{fd, POLLIN, 0}, {token.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 && token.is_cancelled()) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  // Runs on each way out of the loop, so an unfinished last line is classified after an error or a
  // cancellation too.
  out.finish();
}

std::string trim_ascii(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The views point into the given text, which must outlive them. A final newline adds no empty
// line, and a carriage return is dropped only in front of a newline: "a\r\nb\r" gives "a" and
// "b\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

// Escapes what would end the value or start a new line in the option file, so a password holding a
// newline cannot add an option of its own. The value a"b\c becomes "a\"b\\c".
std::string quote_option_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Result<OptionFileGuard> write_client_option_file(const std::string& folder,
                                                 const MysqlTarget& target,
                                                 bool tool_accepts_ssl_mode) {
  // The name has to keep the form is_option_file_name tests, or a file left by an interrupted run
  // would not be swept.
  const auto path =
      (std::filesystem::path(folder) / fmt::format("client-{}.cnf", new_uuid_simple())).string();
  TW_TRY(UniqueFd fd, create_private_file(path));

  std::string content = "[client]\n";
  content += "user=" + quote_option_value(target.user) + "\n";
  // No password means no line at all, whereas a password that is present but empty is written as
  // an empty quoted value.
  if (target.password) content += "password=" + quote_option_value(*target.password) + "\n";
  if (target.socket) {
    content += "protocol=SOCKET\n";
    // A pinned socket reaches the tool as a descriptor of its own (run_dump passes it).
    const std::string socket = target.socket_file ? child_socket_path() : *target.socket;
    content += "socket=" + quote_option_value(socket) + "\n";
  } else {
    // Said outright because MySQL clients on Unix take the host "localhost" to mean the local
    // socket, which would ignore the port.
    content += "protocol=TCP\n";
    content += "host=" + quote_option_value(target.host) + "\n";
    content += fmt::format("port={}\n", target.port);
    const bool verify = target.tls_mode == TlsMode::verify_identity;
    if (tool_accepts_ssl_mode) {
      switch (target.tls_mode) {
        case TlsMode::disabled:
          content += "ssl-mode=DISABLED\n";
          break;
        case TlsMode::preferred:
          content += "ssl-mode=PREFERRED\n";
          break;
        case TlsMode::required:
          content += "ssl-mode=REQUIRED\n";
          break;
        case TlsMode::verify_identity:
          content += "ssl-mode=VERIFY_IDENTITY\n";
          break;
      }
    } else if (target.tls_mode == TlsMode::disabled) {
      content += "skip-ssl\n";
    } else {
      // For required this is TLS the tool gives up on against a server without it; the run's
      // own session has already proved the server encrypts.
      content += "ssl\n";
      if (verify) content += "ssl-verify-server-cert\n";
    }
    // The CA file is named only when the server's identity is to be verified; for the other modes
    // a configured path is left out. The tilde is expanded here because no shell handles the
    // value.
    if (verify && target.tls_ca_path) {
      content += "ssl-ca=" + quote_option_value(expand_tilde(*target.tls_ca_path)) + "\n";
    }
  }

  int err = write_all(fd.get(), content.data(), content.size());
  if (err == 0) err = full_sync(fd.get());
  std::fill(content.begin(), content.end(), '\0');
  // A partly written file may already hold the password, and no guard exists yet to remove it, so
  // it is unlinked here.
  if (err != 0) {
    fd.reset();
    ::unlink(path.c_str());
    return io_error_errno("Could not write the temporary credentials file", err);
  }
  return OptionFileGuard(path);
}

OptionFileGuard::~OptionFileGuard() {
  // An empty path means the guard holds no file.
  if (!path_.empty()) wipe_file(path_);
}

void wipe_file(const std::string& path) {
  struct stat st {};
  // lstat and O_NOFOLLOW keep the zeros from going through a symbolic link into some other file; a
  // link itself is just unlinked.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Opened without O_TRUNC: truncating would drop the old contents from the file before the
    // zeros could be written over them.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      // The block is at most 65,536 bytes, so a file of 150,000 is covered by writes of 65,536,
      // 65,536 and 18,928. An empty file gives an empty block and no write.
      std::vector<char> zeros(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), 1 << 16), 0);
      auto left = static_cast<std::uint64_t>(st.st_size);
      while (left > 0) {
        auto n = std::min<std::uint64_t>(left, zeros.size());
        // A failed write ends the filling, but the file is still unlinked below: removing it
        // matters more than finishing the zeros.
        if (write_all(fd.get(), zeros.data(), n) != 0) break;
        left -= n;
      }
      full_sync(fd.get());
    }
  }
  ::unlink(path.c_str());
}

namespace {

// A folder the sweep may look into: a real directory (never a link), ours, writable by no one
// else. Its name relative to `parent`, or an absolute path when parent is AT_FDCWD.
Result<UniqueFd> open_own_dir(int parent, const std::string& name) {
  // The checks below run on the opened descriptor, so they hold for the very folder that is swept,
  // even if the name is pointed elsewhere meanwhile.
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // Saved before fstatat can overwrite it. That second look serves the message alone: opening a
    // link fails with a general error that would not name the cause.
    const int err = errno;
    struct stat link {};
    if (::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      return app_error_from_string(ErrorKind::io, name + " is a symbolic link");
    }
    return io_error_errno("Could not open " + name, err);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return io_error_errno("Could not open " + name, errno);
  if (st.st_uid != geteuid()) {
    return app_error_from_string(ErrorKind::io, name + " is not owned by the current user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return app_error_from_string(ErrorKind::io, name + " is writable by group or others");
  }
  return dir;
}

// Zero-fills and unlinks one option file of ours; answers 0 or the errno of the failed step.
int wipe_option_file_at(int dir, const char* name) {
  // O_NONBLOCK: a planted FIFO must not stall start-up.
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  // The type and owner are checked on the open descriptor before anything is written, so a device
  // or another user's file is left untouched.
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_uid != geteuid()) return EPERM;
  std::vector<char> zeros(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), 1 << 16),
                          0);
  for (auto left = static_cast<std::uint64_t>(st.st_size); left > 0;) {
    auto n = std::min<std::uint64_t>(left, zeros.size());
    // Unlike wipe_file, this returns before unlinking when a step fails, so the file keeps its
    // name and a later sweep can try again.
    if (int err = write_all(fd.get(), zeros.data(), n); err != 0) return err;
    left -= n;
  }
  if (int err = full_sync(fd.get()); err != 0) return err;
  return ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
}

// The option files directly in `dir`, and with `into_folders` those one folder below it. A
// folder that a running operation holds (of this data folder or another sharing the working
// root) is passed over: its option file is in use.
void sweep_dir(int dir, const std::string& shown, bool into_folders) {
  if (!try_hold_exclusive(dir)) return;
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // the caller's own stays open for the work below.
  UniqueFd listing(::dup(dir));
  DIR* stream = listing ? ::fdopendir(listing.get()) : nullptr;
  if (!stream) return;
  // From here the stream owns the duplicate; leaving it in the guard as well would close it twice.
  listing.release();
  // Names are gathered first and handled after the listing is closed, so that unlinking does not
  // change the folder while readdir walks it.
  std::vector<std::string> files;
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && is_option_file_name(name)) files.push_back(name);
    if (S_ISDIR(st.st_mode) && into_folders) folders.push_back(name);
  }
  ::closedir(stream);
  for (const auto& name : files) {
    const std::string path = shown + "/" + name;
    if (int err = wipe_option_file_at(dir, name.c_str()); err != 0) {
      log::warn(kLogTarget, "Could not remove a stale credentials file",
                {{"path", path}, {"reason", errno_text(err)}});
    } else {
      log::info(kLogTarget, "Removed a stale credentials file", {{"path", path}});
    }
  }
  for (const auto& name : folders) {
    auto sub = open_own_dir(dir, name);
    // Passing false stops the descent one level down. A subfolder that fails the ownership or
    // permission checks is skipped without a log line.
    if (sub) sweep_dir(sub->get(), shown + "/" + name, false);
  }
}

}  // namespace

void remove_stale_option_files(const std::string& folder, bool operation_folders) {
  auto dir = open_own_dir(AT_FDCWD, folder);
  if (!dir) {
    // Nothing ever written there is nothing to sweep; anything else is a folder we do not trust.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return;
    log::warn(kLogTarget, "Skipped the sweep for stale credentials files",
              {{"path", folder}, {"reason", dir.error().message}});
    return;
  }
  sweep_dir(dir->get(), folder, operation_folders);
}

std::vector<std::string> mysqldump_arguments(const DumpRequest& request,
                                             const std::string& option_file) {
  // The defaults-file option has to come first, or the tool does not accept it. It also makes the
  // tool read this file in place of the usual option files, so a user's own settings do not alter
  // the dump.
  std::vector<std::string> args = {
      fmt::format("--defaults-file={}", option_file),
      "--single-transaction",
      "--quick",
      "--routines",
      "--triggers",
      "--events",
      "--default-character-set=utf8mb4",
      "--skip-add-locks",
      "--skip-lock-tables",
      "--skip-add-drop-table",
      "--skip-dump-date",
      "--create-options",
      "--extended-insert",
      "--net-buffer-length=1048576",
      "--max-allowed-packet=1073741824",
  };
  const auto& caps = request.capabilities;
  // The tool stops at an option it does not know, so these are added only when its help text
  // offered them. Two also depend on the server: they are left out for MariaDB.
  if (caps.hex_blob) args.emplace_back("--hex-blob");
  if (caps.no_tablespaces) args.emplace_back("--no-tablespaces");
  if (caps.set_gtid_purged && !request.is_mariadb) args.emplace_back("--set-gtid-purged=OFF");
  if (caps.column_statistics) args.emplace_back("--column-statistics=0");
  if (caps.skip_generated_invisible_primary_key && !request.is_mariadb &&
      request.server_version > 80029) {
    args.emplace_back("--skip-generated-invisible-primary-key");
  }
  if (request.dump_history) args.emplace_back("--dump-history");
  // Ends the options, so a database whose name starts with a dash is still read as a name.
  args.emplace_back("--");
  args.push_back(request.database);
  return args;
}

// Applies the same test as the live collector, with a fresh classifier for each line. Lines come
// back in their original letter case: "Got error: 1045" is kept, "Warning: error ignored" is not.
std::vector<std::string> filter_dump_stderr(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split_lines(text)) {
    LineClassifier c;
    c.feed(line);
    if (c.is_error()) out.emplace_back(line);
  }
  return out;
}

Result<DumpResult> run_dump(const DumpRequest& request, DumpKind kind, OperationReporter& reporter,
                            const CancellationToken& token, const ExportEstimate& estimate) {
  const auto started = std::chrono::steady_clock::now();
  if (!request.target) {
    return app_error_from_str(ErrorKind::internal, "The dump request has no target");
  }
  // An empty folder would put the password file into the process's current folder.
  if (request.work_dir.empty()) {
    return app_error_from_str(ErrorKind::internal, "The dump request has no working folder");
  }
  // Declared ahead of the child, so it is destroyed after it: the tool can read the file for as
  // long as it runs, and each return path wipes it.
  TW_TRY(OptionFileGuard option_file,
         write_client_option_file(request.work_dir, request.target->target,
                                  request.capabilities.ssl_mode));
  SpawnRequest spawn;
  spawn.program = request.mysqldump_path;
  spawn.args = mysqldump_arguments(request, option_file.path());
  // An inherited MYSQL_PWD could otherwise supply a password where the target has none and the
  // option file therefore has no password line.
  spawn.unset_env = {"MYSQL_PWD", "MYSQL_HOST", "MYSQL_TCP_PORT"};
  spawn.new_process_group = true;
  // Goes together with child_socket_path in the option file: that path is of use to the child only
  // if this descriptor is passed on.
  if (const auto& pinned = request.target->target.socket_file) spawn.pass_fd = pinned->fd();

  const std::string stem = (std::filesystem::path(request.output_dir) / request.file_stem).string();
  const std::string extension = request.compress ? ".sql.gz" : ".sql";
  CreatedFile created;
  // Created before the tool starts, so an output that cannot be made costs no run. Without
  // numbering the name is exact: the stem "shop" with compression gives "shop.sql.gz".
  if (request.number_taken_names) {
    TW_TRY(created, create_numbered_private_file(stem, extension));
  } else {
    TW_TRY(created.fd, create_private_file(stem + extension));
    created.path = stem + extension;
  }
  const std::string dump_path = std::move(created.path);
  UniqueFd dump_file = std::move(created.fd);

  auto spawned = spawn_process(spawn);
  if (!spawned.child) {
    return app_error_from_string(ErrorKind::cli_tool_missing,
                                 fmt::format("Could not start mysqldump ({}): {}",
                                             request.mysqldump_path, errno_text(spawned.error)));
  }
  ChildProcess& child = *spawned.child;
  if (kind == DumpKind::export_) reporter.record_child_pid(child.pid());
  UniqueFd out_pipe = child.take_stdout();
  if (!out_pipe) return app_error_from_str(ErrorKind::internal, "mysqldump stdout unavailable");
  UniqueFd err_pipe = child.take_stderr();
  if (!err_pipe) return app_error_from_str(ErrorKind::internal, "mysqldump stderr unavailable");

  // A future cannot be polled, so the writer signals its end through this descriptor, which lets
  // one poll watch both the writer and the token.
  UniqueFd writer_done(::eventfd(0, EFD_CLOEXEC));
  if (!writer_done) return io_error_errno("Could not start the export writer", errno);

  // Declared before the reader thread so that it outlives it. Standard error needs a reader of its
  // own: if that pipe filled up, the tool would block and standard output would stop too.
  StderrCollector stderr_out;
  std::jthread stderr_reader([&stderr_out, &token, fd = std::move(err_pipe)] {
    collect_stderr(fd.get(), token, stderr_out);
  });

  const WriterProgress progress{&reporter, kind,
                                kind == DumpKind::export_ ? estimate : ExportEstimate{},
                                request.progress_interval};
  // The writer reads the token itself, so waiting for it after a kill or a cancellation is short.
  struct SignalDone {
    int fd;
    ~SignalDone() {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  };
  auto writer = spawn_blocking([&, pipe = std::move(out_pipe),
                                file = std::move(dump_file)]() mutable -> Result<DumpOutcome> {
    // A destructor sends the signal, so it is also sent when the copy throws; otherwise the poll
    // below would wait until a cancellation.
    SignalDone done{writer_done.get()};
    return copy_dump_output(std::move(pipe), std::move(file), request.compress, token, progress,
                            request.compress_workers);
  });
  // The task holds references to locals of this function, so no return may leave it running. After
  // get() the future is no longer valid and the destructor does nothing.
  struct WaitForWriter {
    std::future<Result<DumpOutcome>>& future;
    ~WaitForWriter() {
      if (future.valid()) future.wait();
    }
  } wait_for_writer{writer};
  // Declared last, so on every way out the tool is killed before the writer and the stderr
  // reader are waited for, then reaped (by the child's destructor) before the option file is
  // wiped.
  struct KillOnExit {
    ChildProcess& child;
    ~KillOnExit() { child.kill(); }
  } kill_on_exit{child};

  for (;;) {
    pollfd fds[2] = {{writer_done.get(), POLLIN, 0}, {token.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // Tested before the token: when both are ready, the writer's result is fetched first and the
    // cancellation is noticed further down.
    if (fds[0].revents != 0) break;
    if (token.is_cancelled()) {
      child.kill();
      return cancelled_error();
    }
  }
  std::optional<Result<DumpOutcome>> written;
  try {
    // get() rethrows whatever the task threw; here that becomes an internal error instead of
    // leaving the function as an exception.
    written.emplace(writer.get());
  } catch (const std::exception& e) {
    return app_error_from_string(ErrorKind::internal,
                                 fmt::format("export task failed: {}", e.what()));
  }

  // The tool may close its output and still keep running, so this wait has to be cancellable too.
  auto exit = child.wait(&token);
  if (exit.end == WaitResult::End::cancelled) {
    child.kill();
    return cancelled_error();
  }
  // The collector has no lock, so its text and error flag may be read only after the thread has
  // ended.
  stderr_reader.join();
  std::string stderr_text = stderr_out.text();

  Result<DumpOutcome>& outcome = *written;
  // The writer's error is looked at before the exit status: a writer that stops reading can itself
  // make the tool fail on a broken pipe, and then its own error is the cause. A cancellation is
  // passed on without the tool's output.
  if (!outcome) {
    if (outcome.error().kind == ErrorKind::cancelled) return std::move(outcome).error();
    return with_error_details(std::move(outcome).error(), stderr_text);
  }
  if (token.is_cancelled()) return cancelled_error();
  if (exit.end != WaitResult::End::exited) {
    return with_error_details(
        app_error_from_str(ErrorKind::export_, "Could not determine the mysqldump exit status"),
        stderr_text);
  }
  if (!exit.status.success()) {
    return with_error_details(
        app_error_from_string(ErrorKind::export_,
                              fmt::format("mysqldump failed with {}. The destination was not "
                                          "modified.",
                                          exit.status.text())),
        stderr_text);
  }
  // A zero exit status is not enough: one line judged an error rejects the dump, even if that line
  // was too long to be kept in the text.
  if (stderr_out.has_error_line()) {
    return with_error_details(
        app_error_from_str(ErrorKind::export_,
                           "mysqldump reported errors; the export is not trusted"),
        stderr_text);
  }
  // The completion marker is handed on as seen or not seen; a dump without it is not refused here.
  DumpResult result;
  result.path = dump_path;
  result.sha256 = outcome->sha256;
  result.bytes_on_disk = outcome->bytes_on_disk;
  result.bytes_uncompressed = outcome->bytes_uncompressed;
  result.tables_seen = outcome->tables_seen;
  result.completion_marker_seen = outcome->completion_marker_seen;
  result.stderr_text = std::move(stderr_text);
  result.compressed = request.compress;
  result.duration = std::chrono::steady_clock::now() - started;
  return result;
}

// A backup gets one line. An export gets its duration and both sizes, followed by a sample of what
// the tool wrote to standard error.
void log_dump_summary(OperationReporter& reporter, DumpKind kind, const DumpResult& result) {
  if (kind == DumpKind::backup) {
    reporter.append_log(ReportLevel::info,
                        fmt::format("Backup written: {} ({}, sha256 {})", result.path,
                                    format_size(result.bytes_on_disk), result.sha256));
    return;
  }
  const double seconds = std::chrono::duration<double>(result.duration).count();
  reporter.append_log(ReportLevel::info,
                      fmt::format("Export finished in {:.1f}s: {} on disk ({} uncompressed), "
                                  "sha256 {}",
                                  seconds, format_size(result.bytes_on_disk),
                                  format_size(result.bytes_uncompressed), result.sha256));
  // Counts the lines logged, not the lines read: blank ones are skipped without using up the
  // limit, so 25 lines with text and 10 blank ones give 20 entries.
  int logged = 0;
  for (auto line : split_lines(result.stderr_text)) {
    if (logged == 20) break;
    if (trim_ascii(line).empty()) continue;
    reporter.append_log(ReportLevel::warn, fmt::format("mysqldump: {}", line));
    ++logged;
  }
}

}  // namespace tarnwell
