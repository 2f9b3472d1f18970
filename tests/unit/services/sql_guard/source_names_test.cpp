// The rewrite of the source database's name in the objects of a clone of `shop` into
// `shop_copy`, where the source holds a table named `shop` too: a qualifier is the schema only
// where the server reads it as one, and table.column stays as written.
#include "services/sql_guard/sql_guard.h"

#include "util/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::sql_guard {
namespace {

// The database names and flags are given by position, so their order must match the fields of
// PolicyOptions. By default, names in another letter case don't count as the source. fold_name is
// set in both modes because only the flag may decide whether folding matters:
// FoldedNamesBeyondAscii runs with the flag off and still expects no match.
PolicyOptions clone_options(bool case_insensitive = false) {
  PolicyOptions options{"shop_copy", "shop", "NO_AUTO_VALUE_ON_ZERO", 101119, true, false};
  options.source_names_case_insensitive = case_insensitive;
  options.fold_name = unicode_lower;
  return options;
}

// The word shop can mean three things here: the source database, a table in it, and a column of
// item. `shop.shop` in a FROM list is therefore schema and table, while in a select list it is
// table and column. A rewrite that went by spelling alone would get one of the two wrong.
const std::vector<std::string> kSetup = {"CREATE TABLE shop (id INT, name TEXT)",
                                         "CREATE TABLE item (id INT, shop INT)"};

// Builds a context in which both setup tables have been accepted. Judging a statement and
// recording what it does are separate steps, so each accepted statement is passed on to
// apply_effect as well. A setup statement that is not allowed fails the test without stopping it,
// and its effect is then not applied.
PolicyContext prepared(const PolicyOptions& options) {
  PolicyContext context = new_policy_context(options);
  for (const auto& statement : kSetup) {
    Verdict verdict = check_statement(context, statement, 1);
    EXPECT_TRUE(std::holds_alternative<Allow>(verdict)) << statement;
    if (auto* allow = std::get_if<Allow>(&verdict)) apply_effect(context, allow->effect);
  }
  return context;
}

// Reduces the three possible verdicts to one string, so that a case can compare rewritten text and
// refusals alike. The prefixes keep a refusal from passing for statement text. The effect of an
// allowed statement is not applied, so a view judged here is not recorded by apply_effect. If a
// verdict gained a fourth alternative, std::get would throw on the last line.
std::string judged(PolicyContext& context, const std::string& text) {
  Verdict verdict = check_statement(context, text, 1);
  if (const auto* allow = std::get_if<Allow>(&verdict)) return allow->text;
  if (const auto* skip = std::get_if<Skip>(&verdict)) return "skip: " + skip->reason;
  return "reject: " + std::get<Rejection>(verdict).message;
}

// A statement and what judged must return for it: the rewritten text, or a string starting with
// "reject: ".
struct Case {
  std::string in;
  std::string out;
};

// Judges each case on its own. A mismatch is reported with the input statement and the remaining
// cases still run.
void run_cases(const std::vector<Case>& cases, const PolicyOptions& options = clone_options()) {
  for (const auto& c : cases) {
    // A fresh context for each case, since checking a statement changes the context (it holds the
    // rewrite counts and warnings) and many cases create an object of the same name, such as `v`.
    PolicyContext context = prepared(options);
    EXPECT_EQ(judged(context, c.in), c.out) << c.in;
  }
}

TEST(SourceNamesTest, ViewBodies) {
  // The position of a two-part name decides its reading. Where a table is expected (after FROM,
  // JOIN or a comma of the table list) the first part is the schema; in an expression it is a
  // table, unless a parenthesis follows and makes it a function, even after a space as in `shop`.g
  // (1). Only the qualifier is replaced, in backticks whether or not the source had them, and the
  // rest keeps its spelling. Comments shrink to a single space, hence the runs of blanks in the
  // expected texts.
  run_cases({
      // The view: shop.id is the table's column, shop.shop the table.
      {"CREATE VIEW v AS SELECT shop.id, shop.name FROM shop.shop",
       "CREATE VIEW v AS SELECT shop.id, shop.name FROM `shop_copy`.shop"},
      {"CREATE VIEW v AS select `shop`.`id` AS `id` from `shop`.`shop`",
       "CREATE VIEW v AS select `shop`.`id` AS `id` from `shop_copy`.`shop`"},
      // Three parts: the first is the schema, also before *.
      {"CREATE VIEW v AS SELECT shop.shop.id, `shop`.`shop`.* FROM shop",
       "CREATE VIEW v AS SELECT `shop_copy`.shop.id, `shop_copy`.`shop`.* FROM shop"},
      // table.* names a table.
      {"CREATE VIEW v AS SELECT shop.* FROM shop", "CREATE VIEW v AS SELECT shop.* FROM shop"},
      // Aliases, and a table aliased like the database.
      {"CREATE VIEW v AS SELECT s.id, shop.shop FROM shop.shop AS s JOIN shop.item shop ON "
       "shop.shop = s.id",
       "CREATE VIEW v AS SELECT s.id, shop.shop FROM `shop_copy`.shop AS s JOIN "
       "`shop_copy`.item shop ON shop.shop = s.id"},
      // A table list, then WHERE.
      {"CREATE VIEW v AS SELECT 1 FROM shop.shop, shop.item WHERE shop.id = item.shop",
       "CREATE VIEW v AS SELECT 1 FROM `shop_copy`.shop, `shop_copy`.item WHERE shop.id = "
       "item.shop"},
      // Every kind of join; after a join condition a comma lists tables again.
      {"CREATE VIEW v AS SELECT 1 FROM shop.shop LEFT JOIN shop.item ON shop.id = item.shop "
       "CROSS JOIN shop.a STRAIGHT_JOIN shop.b NATURAL JOIN shop.c JOIN shop.d USING (id), shop.e",
       "CREATE VIEW v AS SELECT 1 FROM `shop_copy`.shop LEFT JOIN `shop_copy`.item ON shop.id = "
       "item.shop CROSS JOIN `shop_copy`.a STRAIGHT_JOIN `shop_copy`.b NATURAL JOIN "
       "`shop_copy`.c JOIN `shop_copy`.d USING (id), `shop_copy`.e"},
      {"CREATE VIEW v AS SELECT 1 FROM shop.shop JOIN shop.item ON shop.id = item.shop, shop.a",
       "CREATE VIEW v AS SELECT 1 FROM `shop_copy`.shop JOIN `shop_copy`.item ON shop.id = "
       "item.shop, `shop_copy`.a"},
      // A column named like the database.
      {"CREATE VIEW v AS SELECT item.shop, shop FROM item ORDER BY item.shop",
       "CREATE VIEW v AS SELECT item.shop, shop FROM item ORDER BY item.shop"},
      // A derived table, a nested join and subqueries.
      {"CREATE VIEW v AS SELECT d.n FROM (SELECT shop.id AS n FROM shop.shop) AS d, shop.item",
       "CREATE VIEW v AS SELECT d.n FROM (SELECT shop.id AS n FROM `shop_copy`.shop) AS d, "
       "`shop_copy`.item"},
      {"CREATE VIEW v AS SELECT 1 FROM (shop.shop JOIN shop.item ON shop.id = item.shop)",
       "CREATE VIEW v AS SELECT 1 FROM (`shop_copy`.shop JOIN `shop_copy`.item ON shop.id = "
       "item.shop)"},
      {"CREATE VIEW v AS SELECT shop.id FROM shop WHERE shop.id IN (SELECT item.shop FROM "
       "shop.item) AND EXISTS (SELECT 1 FROM shop.item)",
       "CREATE VIEW v AS SELECT shop.id FROM shop WHERE shop.id IN (SELECT item.shop FROM "
       "`shop_copy`.item) AND EXISTS (SELECT 1 FROM `shop_copy`.item)"},
      // Stored functions; FROM inside TRIM and EXTRACT takes a column.
      {"CREATE VIEW v AS SELECT shop.f(shop.id), `shop`.g (1) FROM shop",
       "CREATE VIEW v AS SELECT `shop_copy`.f(shop.id), `shop_copy`.g (1) FROM shop"},
      {"CREATE VIEW v AS SELECT TRIM(BOTH ' ' FROM shop.name), EXTRACT(YEAR FROM shop.d) FROM "
       "shop.shop",
       "CREATE VIEW v AS SELECT TRIM(BOTH ' ' FROM shop.name), EXTRACT(YEAR FROM shop.d) FROM "
       "`shop_copy`.shop"},
      // Strings and comments are never rewritten; executable comments are read as the server
      // reads them.
      {"CREATE VIEW v AS SELECT 'shop.shop', \"FROM shop.shop\" FROM shop.shop",
       "CREATE VIEW v AS SELECT 'shop.shop', \"FROM shop.shop\" FROM `shop_copy`.shop"},
      {"CREATE VIEW v AS SELECT 1 /* FROM shop.shop */ FROM shop -- shop.shop",
       "CREATE VIEW v AS SELECT 1   FROM shop  "},
      {"/*!50001 CREATE VIEW v AS SELECT shop.id FROM shop.shop */",
       "  CREATE VIEW v AS SELECT shop.id FROM `shop_copy`.shop  "},
      {"CREATE VIEW v AS SELECT 1 FROM shop /*!999999 JOIN shop.item */",
       "CREATE VIEW v AS SELECT 1 FROM shop   "},
      // Another database, and the source in another letter case on a case-sensitive server.
      {"CREATE VIEW v AS SELECT other.f() FROM other.shop, SHOP.shop",
       "CREATE VIEW v AS SELECT other.f() FROM other.shop, SHOP.shop"},
  });
  // With the flag on, three spellings of the source match, bare or in backticks: SHOP, Shop and
  // `SHOP`. What is written in their place is the destination's own name, not a folded form of
  // what stood there.
  run_cases({{"CREATE VIEW v AS SELECT SHOP.shop.id, Shop.f() FROM `SHOP`.shop",
              "CREATE VIEW v AS SELECT `shop_copy`.shop.id, `shop_copy`.f() FROM "
              "`shop_copy`.shop"}},
            clone_options(true));
}

// A server that folds names folds every letter: `CAFÉ` is the source `café` there, and only
// there.
TEST(SourceNamesTest, FoldedNamesBeyondAscii) {
  PolicyOptions options = clone_options(true);
  // Only the source's name changes here; the destination stays `shop_copy`. The accented letter
  // takes two bytes in UTF-8, so lowering ASCII letters alone would leave `CAFÉ` different from
  // it.
  options.source_schema = "caf\u00e9";
  // The first name differs from the source in every letter, the accented one included, the second
  // only in its first letter. The second also stands without backticks, so a bare name has to be
  // read on through its non-ASCII bytes.
  const std::string in = "CREATE VIEW v AS SELECT 1 FROM `CAF\u00c9`.shop, Caf\u00e9.item";
  run_cases({{in, "CREATE VIEW v AS SELECT 1 FROM `shop_copy`.shop, `shop_copy`.item"}}, options);
  // The same text again with nothing but the flag changed. fold_name is still set, yet now neither
  // name may match, not even Café, which is one ASCII letter away from the source.
  options.source_names_case_insensitive = false;
  run_cases({{in, "CREATE VIEW v AS SELECT 1 FROM `CAF\u00c9`.shop, Caf\u00e9.item"}}, options);
}

TEST(SourceNamesTest, TriggerBodies) {
  // In a trigger body the verb tells where tables stand: after INSERT or REPLACE with or without
  // INTO, between UPDATE and SET past modifiers such as LOW_PRIORITY, and in a DELETE both before
  // FROM and after USING. The word UPDATE in ON DUPLICATE KEY UPDATE opens no table list, so
  // shop.x stays. In NEW.shop the source's name is the second part and stays too. The END of a
  // CASE expression must not be taken for the end of the surrounding block.
  run_cases({
      // The trigger body.
      {"CREATE TRIGGER tr BEFORE INSERT ON item FOR EACH ROW SET NEW.shop = (SELECT "
       "MAX(shop.id) FROM shop.shop)",
       "CREATE TRIGGER tr BEFORE INSERT ON item FOR EACH ROW SET NEW.shop = (SELECT "
       "MAX(shop.id) FROM `shop_copy`.shop)"},
      {"CREATE TRIGGER tr AFTER INSERT ON shop FOR EACH ROW INSERT INTO shop.item (id, shop) "
       "VALUES (NEW.id, shop.f(NEW.id))",
       "CREATE TRIGGER tr AFTER INSERT ON shop FOR EACH ROW INSERT INTO `shop_copy`.item (id, "
       "shop) VALUES (NEW.id, `shop_copy`.f(NEW.id))"},
      {"CREATE TRIGGER tr AFTER UPDATE ON shop FOR EACH ROW UPDATE LOW_PRIORITY shop.item, "
       "shop.shop SET item.shop = shop.id WHERE item.id = NEW.id",
       "CREATE TRIGGER tr AFTER UPDATE ON shop FOR EACH ROW UPDATE LOW_PRIORITY "
       "`shop_copy`.item, `shop_copy`.shop SET item.shop = shop.id WHERE item.id = NEW.id"},
      {"CREATE TRIGGER tr AFTER DELETE ON shop FOR EACH ROW DELETE shop.item FROM shop.item "
       "JOIN shop.shop ON shop.id = item.shop WHERE shop.id = OLD.id",
       "CREATE TRIGGER tr AFTER DELETE ON shop FOR EACH ROW DELETE `shop_copy`.item FROM "
       "`shop_copy`.item JOIN `shop_copy`.shop ON shop.id = item.shop WHERE shop.id = OLD.id"},
      {"CREATE TRIGGER tr AFTER DELETE ON shop FOR EACH ROW DELETE FROM item USING shop.item, "
       "shop.shop WHERE shop.id = item.shop",
       "CREATE TRIGGER tr AFTER DELETE ON shop FOR EACH ROW DELETE FROM item USING "
       "`shop_copy`.item, `shop_copy`.shop WHERE shop.id = item.shop"},
      // After ON DUPLICATE KEY UPDATE come columns.
      {"CREATE TRIGGER tr AFTER INSERT ON shop FOR EACH ROW INSERT shop.item VALUES (1, 1) ON "
       "DUPLICATE KEY UPDATE shop.x = 1",
       "CREATE TRIGGER tr AFTER INSERT ON shop FOR EACH ROW INSERT `shop_copy`.item VALUES (1, 1) "
       "ON DUPLICATE KEY UPDATE shop.x = 1"},
      {"CREATE TRIGGER tr BEFORE INSERT ON shop FOR EACH ROW BEGIN IF NEW.id > 0 THEN REPLACE "
       "INTO shop.item VALUES (NEW.id, 0); ELSE SET NEW.name = CASE WHEN shop.x THEN shop.y END; "
       "END IF; END",
       "CREATE TRIGGER tr BEFORE INSERT ON shop FOR EACH ROW BEGIN IF NEW.id > 0 THEN REPLACE "
       "INTO `shop_copy`.item VALUES (NEW.id, 0); ELSE SET NEW.name = CASE WHEN shop.x THEN "
       "shop.y END; END IF; END"},
  });
}

TEST(SourceNamesTest, RoutineAndEventBodies) {
  // Each statement of a compound body is read by its own rules, so the reading has to start afresh
  // after every semicolon, THEN, DO, LOOP or label. CALL takes a routine even without parentheses,
  // which is why `shop`.`r` changes although nothing follows it. Bodies without BEGIN, such as a
  // lone RETURN or the statement after an event's DO, follow the same rules. Where the verb is not
  // understood, as with HANDLER, the text is left alone rather than guessed at.
  run_cases({
      {"CREATE PROCEDURE p(IN n INT) BEGIN DECLARE c INT DEFAULT shop.f(); SELECT COUNT(*) INTO "
       "c FROM shop.shop WHERE shop.id > n; CALL shop.q(c); CALL `shop`.`r`; END",
       "CREATE PROCEDURE p(IN n INT) BEGIN DECLARE c INT DEFAULT `shop_copy`.f(); SELECT "
       "COUNT(*) INTO c FROM `shop_copy`.shop WHERE shop.id > n; CALL `shop_copy`.q(c); CALL "
       "`shop_copy`.`r`; END"},
      {"CREATE PROCEDURE p() BEGIN ANALYZE TABLE shop.shop, shop.item; TRUNCATE shop.item; "
       "TRUNCATE TABLE shop.shop; TABLE shop.item; FLUSH TABLES shop.item, shop.shop; END",
       "CREATE PROCEDURE p() BEGIN ANALYZE TABLE `shop_copy`.shop, `shop_copy`.item; TRUNCATE "
       "`shop_copy`.item; TRUNCATE TABLE `shop_copy`.shop; TABLE `shop_copy`.item; FLUSH TABLES "
       "`shop_copy`.item, `shop_copy`.shop; END"},
      // CREATE TABLE ... LIKE names a table; LIKE in an expression compares a column.
      {"CREATE PROCEDURE p() BEGIN CREATE TEMPORARY TABLE IF NOT EXISTS x LIKE shop.shop; "
       "CREATE TABLE y (LIKE shop.item); SELECT 1 FROM shop WHERE name LIKE shop.name; END",
       "CREATE PROCEDURE p() BEGIN CREATE TEMPORARY TABLE IF NOT EXISTS x LIKE `shop_copy`.shop; "
       "CREATE TABLE y (LIKE `shop_copy`.item); SELECT 1 FROM shop WHERE name LIKE shop.name; "
       "END"},
      {"CREATE PROCEDURE p() BEGIN DROP VIEW IF EXISTS shop.v; RENAME TABLE shop.a TO shop.b; "
       "CREATE INDEX i ON shop.item (shop); END",
       "CREATE PROCEDURE p() BEGIN DROP VIEW IF EXISTS `shop_copy`.v; RENAME TABLE "
       "`shop_copy`.a TO `shop_copy`.b; CREATE INDEX i ON `shop_copy`.item (shop); END"},
      // A label, a loop and a cursor.
      {"CREATE PROCEDURE p() BEGIN DECLARE c CURSOR FOR SELECT shop.id FROM shop.shop; lbl: "
       "LOOP DELETE FROM shop.item WHERE item.shop = 0; LEAVE lbl; END LOOP lbl; END",
       "CREATE PROCEDURE p() BEGIN DECLARE c CURSOR FOR SELECT shop.id FROM `shop_copy`.shop; "
       "lbl: LOOP DELETE FROM `shop_copy`.item WHERE item.shop = 0; LEAVE lbl; END LOOP lbl; "
       "END"},
      {"CREATE FUNCTION f() RETURNS INT RETURN (SELECT COUNT(*) FROM shop.shop WHERE shop.id > "
       "shop.g())",
       "CREATE FUNCTION f() RETURNS INT RETURN (SELECT COUNT(*) FROM `shop_copy`.shop WHERE "
       "shop.id > `shop_copy`.g())"},
      {"CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO DELETE FROM shop.item WHERE item.shop NOT IN "
       "(SELECT shop.id FROM shop.shop)",
       "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO DELETE FROM `shop_copy`.item WHERE item.shop "
       "NOT IN (SELECT shop.id FROM `shop_copy`.shop)"},
      // A statement the rewrite cannot read keeps its names (and is warned about).
      {"CREATE PROCEDURE p() HANDLER shop.shop OPEN",
       "CREATE PROCEDURE p() HANDLER shop.shop OPEN"},
  });
}

TEST(SourceNamesTest, QualifiedHeaders) {
  // In a header the qualifier is dropped instead of replaced, and the name is put in backticks:
  // shop.v and shop_copy.v both become `v`. A trigger has two such names, its own and that of its
  // table after ON, and both are checked: an unqualified `tr` on other.item is still refused. The
  // body after the header goes through the usual rewrite, so one statement can show both forms. A
  // named DEFINER becomes CURRENT_USER.
  run_cases({
      {"CREATE TRIGGER shop.tr BEFORE INSERT ON shop.item FOR EACH ROW SET NEW.shop = 1",
       "CREATE TRIGGER `tr` BEFORE INSERT ON `item` FOR EACH ROW SET NEW.shop = 1"},
      {"CREATE DEFINER=`root`@`localhost` TRIGGER `shop`.`tr` AFTER INSERT ON `shop`.`shop` FOR "
       "EACH ROW INSERT INTO shop.item VALUES (NEW.id, NEW.id)",
       "CREATE DEFINER=CURRENT_USER TRIGGER `tr` AFTER INSERT ON `shop` FOR EACH ROW INSERT INTO "
       "`shop_copy`.item VALUES (NEW.id, NEW.id)"},
      {"CREATE DEFINER=`root`@`localhost` PROCEDURE `shop`.`p`() SELECT 1",
       "CREATE DEFINER=CURRENT_USER PROCEDURE `p`() SELECT 1"},
      {"CREATE FUNCTION shop.f() RETURNS INT RETURN 1",
       "CREATE FUNCTION `f`() RETURNS INT RETURN 1"},
      {"CREATE VIEW shop.v AS SELECT 1", "CREATE VIEW `v` AS SELECT 1"},
      {"CREATE EVENT shop.e ON SCHEDULE EVERY 1 DAY DO SELECT 1",
       "CREATE EVENT `e` ON SCHEDULE EVERY 1 DAY DO SELECT 1"},
      {"CREATE VIEW shop_copy.v AS SELECT 1", "CREATE VIEW `v` AS SELECT 1"},
      // Any other schema stays refused, the source in another letter case too on a server that
      // keeps case, and a table never has the source in its header.
      {"CREATE VIEW other.v AS SELECT 1",
       "reject: statement targets schema `other`, but only `shop_copy` may be modified"},
      {"CREATE TRIGGER tr BEFORE INSERT ON other.item FOR EACH ROW SET NEW.shop = 1",
       "reject: statement targets schema `other`, but only `shop_copy` may be modified"},
      {"CREATE VIEW SHOP.v AS SELECT 1",
       "reject: statement targets schema `SHOP`, but only `shop_copy` may be modified"},
      {"CREATE TABLE shop.x (id INT)",
       "reject: statement targets schema `shop`, but only `shop_copy` may be modified"},
  });
  // Both header names of the trigger are compared without regard to case, whether bare or in
  // backticks. With the flag off, a header naming SHOP is refused, as the cases above show.
  run_cases({{"CREATE TRIGGER SHOP.tr BEFORE INSERT ON `Shop`.item FOR EACH ROW SET NEW.shop = 1",
              "CREATE TRIGGER `tr` BEFORE INSERT ON `item` FOR EACH ROW SET NEW.shop = 1"}},
            clone_options(true));
}

TEST(SourceNamesTest, ForeignKeysStayInsideTheDestination) {
  // A referenced table may be unqualified, in the source or in the destination. Only the source's
  // qualifier is rewritten; one that already names the destination keeps its spelling, without
  // added backticks. Any other schema refuses the whole CREATE TABLE, whether the reference is a
  // constraint of its own or hangs on a column definition, and the message names both the table
  // and the schema.
  run_cases({
      {"CREATE TABLE c (id INT, CONSTRAINT fk FOREIGN KEY (id) REFERENCES `shop`.`shop` (`id`))",
       "CREATE TABLE c (id INT, CONSTRAINT fk FOREIGN KEY (id) REFERENCES `shop_copy`.`shop` "
       "(`id`))"},
      {"CREATE TABLE c (id INT, FOREIGN KEY (id) REFERENCES shop (id), FOREIGN KEY (id) "
       "REFERENCES shop_copy.item (id))",
       "CREATE TABLE c (id INT, FOREIGN KEY (id) REFERENCES shop (id), FOREIGN KEY (id) "
       "REFERENCES shop_copy.item (id))"},
      {"CREATE TABLE c (id INT, CONSTRAINT fk FOREIGN KEY (id) REFERENCES `canary`.`victim` "
       "(`id`) ON DELETE CASCADE)",
       "reject: foreign key of table `c` references schema `canary`, outside the destination"},
      {"CREATE TABLE c (id INT REFERENCES canary.victim (id))",
       "reject: foreign key of table `c` references schema `canary`, outside the destination"},
  });
}

TEST(SourceNamesTest, OnlyRealRewritesAreCountedAndUnreadablePlacesWarned) {
  // One context serves all the statements below, unlike in run_cases, because the counts and
  // warnings add up inside it. judged applies no effects, so these numbers come from checking
  // alone.
  PolicyContext context = prepared(clone_options());
  // Nothing changes in this view: two names are table.column and the third has no qualifier. It
  // must add neither to the references nor to the objects.
  judged(context, "CREATE VIEW v AS SELECT shop.id, shop.name FROM shop");
  // Two references, the tables on either side of JOIN. The columns shop.id in the select list and
  // the condition do not count.
  judged(context, "CREATE VIEW w AS SELECT shop.id FROM shop.shop JOIN shop.item ON shop.id = 1");
  // Two more references, both in the header. They count although their qualifier is removed and
  // not replaced.
  judged(context, "CREATE TRIGGER shop.tr BEFORE INSERT ON shop.item FOR EACH ROW SET @a = 1");
  // One reference, the target of the foreign key, so tables count as objects too.
  judged(context, "CREATE TABLE c (id INT, FOREIGN KEY (id) REFERENCES shop.shop (id))");
  // This one can't be read, so it adds nothing to the count and is the source of the single
  // warning.
  judged(context, "CREATE PROCEDURE p() HANDLER shop.shop OPEN");
  // The FOLLOWS clause stands between the header and the body and must be passed over to reach
  // SET. There shop.id is plainly a column, so this trigger adds no count and no warning.
  judged(context,
         "CREATE TRIGGER tr2 AFTER INSERT ON shop FOR EACH ROW FOLLOWS tr SET @a = shop.id");
  // 2 from the view `w`, 2 from the trigger `tr` and 1 from the table `c` make 5 references in 3
  // objects.
  EXPECT_EQ(source_reference_summary(context),
            "Rewrote 5 references to the source database in 3 objects");
  // The whole list is compared, so a warning about any other statement, such as the trigger with
  // FOLLOWS, would fail the test as well.
  EXPECT_EQ(source_reference_warnings(context),
            (std::vector<std::string>{
                "The procedure `p` names the source database `shop` in a statement whose meaning "
                "there could not be told, which was not rewritten: it may still use the source "
                "database"}));
}

}  // namespace
}  // namespace tarnwell::sql_guard
