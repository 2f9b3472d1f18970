// What the dump cannot carry, against the real server and the real dump tool: one source holds
// every case next to look-alikes that the dump carries, the plan warns naming exactly the cases,
// the warned clone completes, and the copy differs from its source exactly where it warned.
#include "services/clone/clone_inspection.h"
#include "services/clone/dump_fidelity.h"
#include "services/clone/plan_store.h"
#include "services/clone/planner.h"
#include "services/mysql/mysql_inspector.h"

#include "clone_rig.h"
#include "clone_servers_fixture.h"
#include "mysql_fixture.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

using Server = testing::CloneServer;
using testing::error_text;
using testing::rows_of;

// One thing the dump cannot carry: how the source gets it, the plan's detail line that names
// it, and a reading (the last statement gives the rows; "{db}" is the database) that shows the
// source's value and the clone's.
struct Case {
  // Two cases may share an id, as the two for dump_float do. The plan reports one check per id, so
  // the details of such cases are joined in the order of cases().
  std::string check_id;
  // Runs in the source database as part of one long list with the other cases, so a case that
  // changes sql_mode or the connection character set puts it back at its end. Order between cases
  // counts too: t_nodef is selected from t_year, which the case before the previous one creates.
  std::vector<std::string> setup;
  // Compared as an ordered list, so the lines must stand in the order in which the plan reports
  // them. It may not be empty, because the test labels its failures with the first line.
  std::vector<std::string> details;
  // The statements share one connection, so an earlier one can set the session up for the last, as
  // the sql_mode before SHOW CREATE TABLE does. A literal brace would have to be doubled, since
  // the text passes through fmt.
  std::vector<std::string> reading;
  // Rows as text, with a '|' after each column and NULL spelled out. They are read after the clone
  // has run, so they also show that the source kept its values.
  std::vector<std::string> on_source;
  // Columns that do not change are listed as well, so damage beyond the warned values fails the
  // test. Stored values and definitions can differ in fate: in row 3 of t_astral the value of `d`
  // arrives as F09F9880 while the column's DEFAULT becomes 3F.
  std::vector<std::string> on_clone;
};

// Makes the server read the statement bytes that follow as latin1, so the single byte E9 means é.
// The setup that uses it returns to utf8mb4 before it creates p_utf8, whose comment holds the same
// letter as C3 A9 and survives.
const std::string kLatin1Session = "SET NAMES latin1";

// The expected numbers follow from how the dump writes a value. With 6 significant digits the
// FLOAT 16777215 is written as 1.67772e7 and arrives as 16777200, and 123456.78, stored as
// 123456.78125, arrives as 123457. 0.5 and NULL need no rounding, which leaves 4 changed values in
// t_float out of 6 rows. The DOUBLE column beside it keeps all its digits.
std::vector<Case> cases() {
  // Some traces: YEAR(2) is written with two digits, so 1969 goes out as 69 and returns as 2069,
  // and 2155 returns as 2055, while 1970 and 2069 come back unchanged. ENUM index 0 is written as
  // '' and matches the real '' member, so `e` becomes 1 and `last` becomes 2. For `late`, bits 3
  // are written as 'a,' and survive, bits 2 as '' and become 0, and bits 6 as ',b' and become 4.
  return {
      {"dump_float",
       {"CREATE TABLE t_float (id INT PRIMARY KEY, f FLOAT, d DOUBLE)",
        "INSERT INTO t_float VALUES (1, 1234567, 1234567.891), (2, 16777215, 0.1), "
        "(3, 123456.78, 2), (4, 3.1415927, 3), (5, 0.5, 4), (6, NULL, 5)"},
       {"`t_float`.`f`: 4 values change"},
       {"SELECT id, CAST(f AS DOUBLE), d FROM {db}.t_float ORDER BY id"},
       {"1|1234567|1234567.891|", "2|16777215|0.1|", "3|123456.78125|2|", "4|3.1415927410125732|3|",
        "5|0.5|4|", "6|NULL|5|"},
       {"1|1234570|1234567.891|", "2|16777200|0.1|", "3|123457|2|", "4|3.141590118408203|3|",
        "5|0.5|4|", "6|NULL|5|"}},
      {"dump_float",
       {"CREATE TABLE t_float_default (id INT, g FLOAT DEFAULT 1234567.5, h FLOAT DEFAULT 0.5)"},
       {"`t_float_default`.`g`: DEFAULT 1234567.5 arrives as 1234570"},
       {"SELECT CAST(DEFAULT(src.g) AS DOUBLE), CAST(DEFAULT(src.h) AS DOUBLE) FROM (SELECT 1) "
        "AS one LEFT JOIN {db}.t_float_default AS src ON TRUE"},
       {"1234567.5|0.5|"},
       {"1234570|0.5|"}},
      {"dump_enum_set",
       {"SET SESSION sql_mode = ''",
        "CREATE TABLE t_enum (id INT PRIMARY KEY, e ENUM('', 'a', 'b'), s SET('', 'a', 'b'), "
        "plain ENUM('x', 'y'), last ENUM('x', ''), late SET('a', '', 'b'))",
        // A SET's '' member is lost only where no member before it is set.
        "INSERT INTO t_enum VALUES (1, 0, 1, 'x', 0, 3), (2, 'a', 7, 'y', 'x', 2), "
        "(3, 'b', 6, 'x', 2, 6), (4, 'a', 0, 'x', 'x', 7)",
        "SET SESSION sql_mode = DEFAULT"},
       {"`t_enum`.`e`: 1 value changes", "`t_enum`.`s`: 2 values change",
        "`t_enum`.`last`: 1 value changes", "`t_enum`.`late`: 2 values change"},
       {"SELECT id, e + 0, s + 0, plain + 0, last + 0, late + 0 FROM {db}.t_enum ORDER BY id"},
       {"1|0|1|1|0|3|", "2|2|7|2|1|2|", "3|3|6|1|2|6|", "4|2|0|1|1|7|"},
       {"1|1|0|1|2|3|", "2|2|6|2|1|0|", "3|3|6|1|2|4|", "4|2|0|1|1|7|"}},
      {"dump_definition_text",
       {"CREATE TABLE t_astral (id INT PRIMARY KEY, e ENUM('a', '\xf0\x9d\x84\x9e'), "
        "s SET('a', '\xf0\x9d\x84\x9e', 'b'), d VARCHAR(5) NOT NULL DEFAULT '\xf0\x9f\x98\x80', "
        "w ENUM('a', '\xf0\x9f\x98\x80') CHARACTER SET utf16, x VARCHAR(5) CHARACTER SET utf32 "
        "DEFAULT '\xf0\x9f\x98\x80x')",
        "INSERT INTO t_astral VALUES (1, 2, 7, 'x', 2, 'y'), (2, 1, 4, 'x', 1, 'y'), "
        "(3, 2, 2, DEFAULT, 1, DEFAULT)",
        // Without a Unicode mapping: the catalogue prints it as '?' too.
        "CREATE TABLE t_gbk_default (id INT, b VARCHAR(5) CHARACTER SET gbk DEFAULT _gbk 0xA2E3)",
        "INSERT INTO t_gbk_default VALUES (1, 'x')"},
       {"`t_astral`.`e`: member 2 arrives as '?', 2 values change",
        "`t_astral`.`s`: member 2 arrives as '?', 2 values change",
        "`t_astral`.`w`: member 2 arrives as '?', 1 value changes",
        "`t_astral`.`d`: DEFAULT _utf8mb4 0xF09F9880 arrives as '?'",
        "`t_astral`.`x`: DEFAULT _utf32 0x0001F60000000078 arrives as '?x'",
        "`t_gbk_default`.`b`: DEFAULT _gbk 0xA2E3 arrives as '?'"},
       {"SELECT a.id, e + 0, s + 0, HEX(d), w + 0, HEX(x), HEX(DEFAULT(d)), HEX(DEFAULT(x)), "
        "HEX(DEFAULT(b)) FROM {db}.t_astral AS a JOIN {db}.t_gbk_default AS g ORDER BY a.id"},
       {"1|2|7|78|2|00000079|F09F9880|0001F60000000078|A2E3|",
        "2|1|4|78|1|00000079|F09F9880|0001F60000000078|A2E3|",
        "3|2|2|F09F9880|1|0001F60000000078|F09F9880|0001F60000000078|A2E3|"},
       {"1|0|5|78|0|00000079|3F|0000003F00000078|3F|",
        "2|1|4|78|1|00000079|3F|0000003F00000078|3F|",
        "3|0|0|F09F9880|1|0001F60000000078|3F|0000003F00000078|3F|"}},
      {"dump_invalid_dates",
       {"SET SESSION sql_mode = 'ALLOW_INVALID_DATES'",
        "CREATE TABLE t_dates (id INT PRIMARY KEY, d DATE, t DATETIME(3), ok DATE)",
        "INSERT INTO t_dates VALUES (1, '2020-02-31', '2021-04-31 01:02:03.5', '2020-02-29'), "
        "(2, '2020-01-01', '2020-02-30 00:00:00', '2020-00-05'), "
        "(3, NULL, '2020-05-00 10:00:00', '0000-00-00')",
        "SET SESSION sql_mode = DEFAULT"},
       {"`t_dates`.`d`: 1 value changes", "`t_dates`.`t`: 2 values change"},
       {"SELECT id, d, t, ok FROM {db}.t_dates ORDER BY id"},
       {"1|2020-02-31|2021-04-31 01:02:03.500|2020-02-29|",
        "2|2020-01-01|2020-02-30 00:00:00.000|2020-00-05|",
        "3|NULL|2020-05-00 10:00:00.000|0000-00-00|"},
       {"1|0000-00-00|0000-00-00 00:00:00.000|2020-02-29|",
        "2|2020-01-01|0000-00-00 00:00:00.000|2020-00-05|",
        "3|NULL|2020-05-00 10:00:00.000|0000-00-00|"}},
      {"dump_unmapped_text",
       {"CREATE TABLE t_bytes (id INT PRIMARY KEY, w VARCHAR(8) CHARACTER SET cp1250, "
        "l VARCHAR(8) CHARACTER SET latin1, cz VARCHAR(8) CHARACTER SET latin2 COLLATE "
        "latin2_czech_cs, hr VARCHAR(8) CHARACTER SET latin2 COLLATE latin2_croatian_ci)",
        "INSERT INTO t_bytes VALUES (1, 0x81, 0x81, 0x80, 0x80), (2, 0x41, 0x9D, 0x9F41, 0x9F)"},
       {"`t_bytes`.`w` (cp1250): 1 value changes", "`t_bytes`.`cz` (latin2): 2 values change"},
       {"SELECT id, HEX(w), HEX(l), HEX(cz), HEX(hr) FROM {db}.t_bytes ORDER BY id"},
       {"1|81|81|80|80|", "2|41|9D|9F41|9F|"},
       {"1|3F|81|3F|80|", "2|41|9D|3F41|9F|"}},
      {"dump_unmapped_text",
       {"CREATE TABLE t_gb (id INT PRIMARY KEY, a TEXT) CHARACTER SET gb2312",
        "INSERT INTO t_gb VALUES (1, 0xA2A1), (2, 0xD7FE), (3, 0xB0A1)"},
       {"`t_gb`.`a` (gb2312): 2 values change"},
       {"SELECT id, HEX(a) FROM {db}.t_gb ORDER BY id"},
       {"1|A2A1|", "2|D7FE|", "3|B0A1|"},
       {"1|3F|", "2|3F|", "3|B0A1|"}},
      {"dump_year2",
       {"CREATE TABLE t_year (id INT PRIMARY KEY, y YEAR(2), y4 YEAR)",
        "INSERT INTO t_year VALUES (1, 1969, 1969), (2, 1970, 1970), (3, 2069, 2069), "
        "(4, 2070, 2070), (5, 2155, 2155)"},
       {"`t_year`.`y`: 3 values change"},
       {"SELECT id, YEAR(y), y4 FROM {db}.t_year ORDER BY id"},
       {"1|1969|1969|", "2|1970|1970|", "3|2069|2069|", "4|2070|2070|", "5|2155|2155|"},
       {"1|2069|1969|", "2|1970|1970|", "3|2069|2069|", "4|1970|2070|", "5|2055|2155|"}},
      {"dump_srid",
       {"CREATE TABLE t_geo (id INT PRIMARY KEY, p POINT REF_SYSTEM_ID=4326, q POINT)",
        "INSERT INTO t_geo VALUES (1, ST_GeomFromText('POINT(1 2)', 4326), POINT(3, 4))"},
       {"`t_geo`.`p`: SRID 4326"},
       {"SELECT g.G_GEOMETRY_COLUMN, g.SRID, ST_SRID(t.p), ST_AsText(t.p) FROM "
        "information_schema.GEOMETRY_COLUMNS AS g JOIN {db}.t_geo AS t WHERE g.G_TABLE_SCHEMA = "
        "'{db}' AND g.G_TABLE_NAME = 't_geo' ORDER BY 1"},
       {"p|4326|4326|POINT(1 2)|", "q|0|4326|POINT(1 2)|"},
       {"p|0|4326|POINT(1 2)|", "q|0|4326|POINT(1 2)|"}},
      {"dump_no_default",
       {"CREATE TABLE t_nodef SELECT b.id AS maybe, a.id FROM t_year AS a LEFT JOIN t_year AS b "
        "ON FALSE"},
       {"`t_nodef`.`maybe`"},
       {"SELECT COLUMN_NAME, IS_NULLABLE, COLUMN_DEFAULT IS NULL FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = '{db}' AND TABLE_NAME = 't_nodef' ORDER BY ORDINAL_POSITION"},
       {"maybe|YES|1|", "id|NO|1|"},
       {"maybe|YES|0|", "id|NO|1|"}},
      {"dump_engine_options",
       {"SET SESSION sql_mode = 'IGNORE_BAD_TABLE_OPTIONS'",
        // Quoted: servers before 10.11.19 print a number given bare without quotes.
        "CREATE TABLE t_opts (id INT PRIMARY KEY, a INT fancy='1', KEY k (a) shiny='yes') "
        "wobble='3'",
        "SET SESSION sql_mode = DEFAULT"},
       {"column `t_opts`.`a`: `fancy`='1'", "index `k` of `t_opts`: `shiny`='yes'",
        "table `t_opts`: `wobble`='3'"},
       {"SET SESSION sql_mode = 'IGNORE_BAD_TABLE_OPTIONS'", "SHOW CREATE TABLE {db}.t_opts"},
       {"t_opts|CREATE TABLE `t_opts` (\n  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT NULL "
        "`fancy`='1',\n  PRIMARY KEY (`id`),\n  KEY `k` (`a`) `shiny`='yes'\n) ENGINE=InnoDB "
        "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci `wobble`='3'|"},
       {"t_opts|CREATE TABLE `t_opts` (\n  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT NULL,\n "
        " PRIMARY KEY (`id`),\n  KEY `k` (`a`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
        "COLLATE=utf8mb4_general_ci|"}},
      {"dump_program_comments",
       {kLatin1Session, "CREATE PROCEDURE p_latin() COMMENT 'caf\xe9' BEGIN END",
        "CREATE PROCEDURE p_ascii() COMMENT 'plain' SELECT 'd\xe9j\xe0'",
        "CREATE EVENT e_latin ON SCHEDULE EVERY 1 DAY DISABLE COMMENT 'd\xe9j\xe0' DO SELECT 1",
        "SET NAMES utf8mb4", "CREATE PROCEDURE p_utf8() COMMENT 'caf\xc3\xa9' BEGIN END"},
       {"procedure `p_latin` (made over latin1)", "event `e_latin` (made over latin1)"},
       {"SELECT ROUTINE_NAME, HEX(ROUTINE_COMMENT), HEX(ROUTINE_DEFINITION) FROM "
        "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = '{db}' UNION ALL SELECT EVENT_NAME, "
        "HEX(EVENT_COMMENT), '' FROM information_schema.EVENTS WHERE EVENT_SCHEMA = '{db}' "
        "ORDER BY 1"},
       {"e_latin|64C3A96AC3A0||", "p_ascii|706C61696E|53454C454354202764C3A96AC3A027|",
        "p_latin|636166C3A9|424547494E20454E44|", "p_utf8|636166C3A9|424547494E20454E44|"},
       {"e_latin|64C383C2A96AC383C2A0||", "p_ascii|706C61696E|53454C454354202764C3A96AC3A027|",
        "p_latin|636166C383C2A9|424547494E20454E44|", "p_utf8|636166C3A9|424547494E20454E44|"}},
  };
}

// Look-alikes of every case that the dump carries unchanged: the plan names none of them, and
// each arrives with the same rows and the same definition.
const std::vector<std::string> kCarried = {
    "CREATE TABLE c_plain (id INT PRIMARY KEY, f FLOAT, g FLOAT DEFAULT 0.25, d DOUBLE, "
    "e ENUM('x', 'y'), s SET('p', 'q'), l VARCHAR(8) CHARACTER SET latin1, k VARCHAR(8) "
    "CHARACTER SET koi8r, u VARCHAR(8), n INT DEFAULT NULL, y YEAR, p POINT, "
    "c VARCHAR(20) COMMENT 'a /* `b`=''1'' */ c', z TEXT COMPRESSED, q VARCHAR(5) NOT NULL "
    "DEFAULT 'a?', m ENUM('?', '\xc3\xa9') DEFAULT '?', late SET('a', '', 'b'), "
    "czl VARCHAR(8) CHARACTER SET latin2 COLLATE latin2_czech_cs, dt DATE DEFAULT '2020-02-29', "
    "ts DATETIME DEFAULT '2020-00-05 10:00:00') COMMENT='x /* `q`=''1'' */' "
    "PAGE_CHECKSUM=1 PAGE_COMPRESSED=1",
    "INSERT INTO c_plain VALUES (1, 0.5, 0.25, 1234567.891, 'y', 'p,q', 0x81, 0xFF, 'caf\xc3\xa9', "
    "NULL, 1969, POINT(1, 2), 'x', 'zipped', DEFAULT, '\xc3\xa9', 'a,', 0x41, '2020-02-29', "
    "'2020-00-05 10:00:00'), (2, 1e30, DEFAULT, 0.1, 'x', '', 0x9D, 0x41, '', 3, 2155, "
    "NULL, NULL, NULL, 'b?', DEFAULT, 'a,,b', 0xA0, NULL, DEFAULT)",
    "SET SESSION sql_mode = ''",
    // An ENUM without a '' member: its invalid value is written as '' and read back as itself.
    "INSERT INTO c_plain (id, e) VALUES (3, 0)", "SET SESSION sql_mode = DEFAULT",
    "CREATE TABLE c_select SELECT id, f + 0 AS dbl FROM c_plain"};

// The database name is filled in here, so the later formatting in read_on finds no placeholder
// left. The name itself must therefore hold no braces.
std::vector<std::string> carried_readings(const std::string& db) {
  // Rows are compared by checksum, then column definitions, then table options and comments. The
  // underscore in the LIKE pattern is escaped so that it matches only itself: the pattern takes
  // names that begin with c_, not every name that begins with c.
  return {
      fmt::format("CHECKSUM TABLE `{}`.c_plain, `{}`.c_select", db, db),
      fmt::format("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, "
                  "CHARACTER_SET_NAME, COLUMN_COMMENT FROM information_schema.COLUMNS WHERE "
                  "TABLE_SCHEMA = '{}' AND TABLE_NAME LIKE 'c\\_%' ORDER BY 1, ORDINAL_POSITION",
                  db),
      fmt::format("SELECT TABLE_NAME, CREATE_OPTIONS, TABLE_COMMENT FROM "
                  "information_schema.TABLES WHERE TABLE_SCHEMA = '{}' AND TABLE_NAME LIKE "
                  "'c\\_%' ORDER BY 1",
                  db)};
}

// Opens a new connection on each call, so a session setting made by one reading cannot reach the
// next. A statement the server refuses comes back as a row that starts with "error: ", which lets
// a caller expect a refusal like any other result.
std::vector<std::string> read_on(const std::vector<std::string>& reading, const std::string& db) {
  auto session = connect_mysql(testing::clone_server_target(Server::plain));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return one. The next line leaves with no rows after the failure is recorded.
  EXPECT_TRUE(session.ok()) << session.error().message;
  if (!session.ok()) return {};
  std::vector<std::string> rows;
  // Each pass replaces the rows of the one before, so only the last statement's result reaches the
  // caller.
  for (const auto& statement : reading) {
    rows = rows_of(*session, fmt::format(fmt::runtime(statement), fmt::arg("db", db)));
  }
  return rows;
}

// The CHECKSUM TABLE rows without the database part of their table names.
std::vector<std::string> without_database(std::vector<std::string> rows, const std::string& db) {
  // CHECKSUM TABLE prints names with their database, which differs between source and copy. For
  // the database tw_df_src, a row starting "tw_df_src.c_plain|" becomes "c_plain|"; rows without
  // the prefix, such as those from information_schema, stay as they are.
  for (auto& row : rows) {
    if (row.rfind(db + ".", 0) == 0) row.erase(0, db.size() + 1);
  }
  return rows;
}

class DumpFidelityTest : public testing::CloneServersFixture {
 public:
  DumpFidelityTest() : CloneServersFixture("tw_df_") {}

  // Gathers the details of the plan's dump checks by id, and on the way fails the test for any
  // that is not a warning or is mandatory. Comparing the result with a full map therefore catches
  // a surplus check as well as a missing one.
  std::map<std::string, std::vector<std::string>> warned(const ClonePlan& plan) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& check : plan.checks) {
      // Tests for the prefix at position 0; the plan's other checks are ignored.
      if (check.id.rfind("dump_", 0) != 0) continue;
      EXPECT_EQ(check.status, CheckStatus::warning) << check.id << ": " << check.message;
      EXPECT_FALSE(check.mandatory) << check.id;
      out[check.id] = check.details;
    }
    return out;
  }
};

TEST_F(DumpFidelityTest, TheCloneDiffersFromItsSourceExactlyWhereThePlanWarned) {
  // The carried tables live in the same database as the cases, so a plan that named one of them
  // would break the comparison of the warnings below.
  std::vector<std::string> setup = kCarried;
  std::map<std::string, std::vector<std::string>> expected;
  // Builds both the setup script and the expected warnings from one list. For dump_float the
  // result is two lines, first the one for t_float and then the one for t_float_default.
  for (const auto& one : cases()) {
    setup.insert(setup.end(), one.setup.begin(), one.setup.end());
    auto& details = expected[one.check_id];
    details.insert(details.end(), one.details.begin(), one.details.end());
  }
  const auto source_db = source_database("tw_df_src", setup);
  const auto destination_db = database("tw_df_dst");
  const auto source = profile("src", Server::plain);
  // The same profile serves as source and destination, so the copy goes between two databases of
  // one server. Differences in the copy then come from the dump and not from a difference in
  // server version.
  auto plan = plan_clone(*rig_->engine,
                         CloneRequest{source.id, source_db, source.id, destination_db, false});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  // Equality of the maps covers ids, lines and their order, in both directions.
  EXPECT_EQ(warned(*plan), expected);
  const ValidationCheck* floats = testing::find_check(*plan, "dump_float");
  // Must stop the test on null, because the next statement reads through the pointer.
  ASSERT_NE(floats, nullptr);
  // Pins the wording shown to the user: an introduction, the details joined by "; " and a closing
  // full stop.
  EXPECT_EQ(floats->message,
            "The dump writes FLOAT values with 6 significant digits, so these arrive rounded: "
            "`t_float`.`f`: 4 values change; `t_float_default`.`g`: DEFAULT 1234567.5 arrives "
            "as 1234570.");
  // Warnings alone must not block a clone. The run below depends on this.
  ASSERT_TRUE(plan->can_proceed);

  // The run uses the plan fetched from the store by its id, not the object that plan_clone
  // returned.
  auto stored = copy_fresh_plan(rig_->engine->plans, plan->plan_id);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  Status outcome = rig_->run(*stored).status;
  ASSERT_TRUE(outcome.ok()) << error_text(outcome) << rig_->sink->all_logs();

  // Each reading runs against both databases, so a failure shows which side departs from its
  // expected rows.
  for (const auto& one : cases()) {
    SCOPED_TRACE(one.details.front());
    EXPECT_EQ(read_on(one.reading, source_db), one.on_source);
    EXPECT_EQ(read_on(one.reading, destination_db), one.on_clone);
  }
  // The list is built for both databases, and index i picks the same reading in each.
  for (std::size_t i = 0; i < carried_readings(source_db).size(); ++i) {
    const auto on_source = read_on({carried_readings(source_db)[i]}, source_db);
    // Without this, two empty results would count as equal and the comparison would prove nothing.
    EXPECT_FALSE(on_source.empty());
    EXPECT_EQ(without_database(read_on({carried_readings(destination_db)[i]}, destination_db),
                               destination_db),
              without_database(on_source, source_db));
  }

  // What the missing default means: the statement the source refuses, the clone takes.
  const std::vector<std::string> insert = {"INSERT INTO {db}.t_nodef (id) VALUES (7)"};
  // The source refuses the row, so it stays unchanged. An INSERT that succeeds returns no rows,
  // hence the empty list expected from the clone below. These inserts come last because the
  // clone's one really adds a row.
  EXPECT_EQ(read_on(insert, source_db),
            std::vector<std::string>{
                "error: MySQL error 1364 (HY000): Field 'maybe' doesn't have a default value"});
  EXPECT_EQ(read_on(insert, destination_db), std::vector<std::string>{});
}

// A DEFAULT date outside the calendar, kept under ALLOW_INVALID_DATES, fails the dump's CREATE
// TABLE after the tables before it are filled: the plan refuses it, naming the column, and
// names none of the defaults that the dump's CREATE TABLE takes.
TEST_F(DumpFidelityTest, DefaultDatesTheDumpCannotCreateAreRefused) {
  // `a` and `b` hold days that no calendar has, 31 February and 31 April. The other five are near
  // misses that must not be named: a zero month part, the zero date, a real leap day, a function
  // and NULL.
  const std::string columns =
      "a DATE DEFAULT '2020-02-31', b DATETIME(3) NOT NULL DEFAULT '2021-04-31 01:02:03.5', "
      "in_date DATE DEFAULT '2020-00-05', zero DATETIME DEFAULT '0000-00-00 00:00:00', "
      "leap DATE DEFAULT '2020-02-29', now_ DATETIME DEFAULT CURRENT_TIMESTAMP, "
      "ts TIMESTAMP NULL DEFAULT NULL";
  // Without ALLOW_INVALID_DATES the server would refuse this CREATE TABLE itself, and there would
  // be nothing to plan.
  const auto source_db =
      source_database("tw_df_dates", {"SET SESSION sql_mode = 'ALLOW_INVALID_DATES'",
                                      "CREATE TABLE d_bad (id INT, " + columns + ")",
                                      "SET SESSION sql_mode = DEFAULT"});
  const auto source = profile("src", Server::plain);
  auto plan = plan_clone(*rig_->engine, CloneRequest{source.id, source_db, source.id,
                                                     database("tw_df_dates_dst"), false});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  // The id shares the prefix of the warnings, but this check is mandatory and failed, since the
  // copy could not be completed.
  const ValidationCheck* refused = testing::find_check(*plan, "dump_invalid_date_defaults");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, CheckStatus::failed);
  EXPECT_TRUE(refused->mandatory);
  // The default of `b` was given with one decimal; DATETIME(3) pads it to .500, and the plan
  // quotes the stored form.
  const std::vector<std::string> named = {"`d_bad`.`a`: DEFAULT '2020-02-31'",
                                          "`d_bad`.`b`: DEFAULT '2021-04-31 01:02:03.500'"};
  EXPECT_EQ(refused->details, named);
  // This is what separates the case from the lossy ones: the plan may not be run at all.
  EXPECT_FALSE(plan->can_proceed);

  // The server's verdict on each column as the dump writes it, in the dump's sql_mode.
  const auto probe_db = source_database("tw_df_dates_probe", {});
  auto admin = testing::clone_server_admin(Server::plain);
  // Reads the definitions back from the catalogue instead of repeating the list above, so the
  // trial uses the defaults as the server stored them. COLUMN_DEFAULT comes with its quotes and
  // can go into a DEFAULT clause as it is.
  auto definitions = admin.query(fmt::format(
      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT FROM "
      "information_schema.COLUMNS WHERE TABLE_SCHEMA = '{}' AND TABLE_NAME = 'd_bad' AND "
      "COLUMN_NAME <> 'id' ORDER BY ORDINAL_POSITION",
      source_db));
  ASSERT_TRUE(definitions.ok()) << definitions.error().message;
  // Seven is the number of columns declared above without `id`. A shorter result would leave some
  // default untried.
  ASSERT_EQ(definitions->size(), 7u);
  // Gives each column a table of its own, so one refused default cannot hide the verdict on
  // another. Column `a` becomes table p_a with a single column c, its type, NULL and DEFAULT
  // '2020-02-31'.
  for (const auto& row : *definitions) {
    const std::string column = row[0].value_or("");
    // SET STATEMENT replaces the whole sql_mode for this one statement, so ALLOW_INVALID_DATES is
    // not in force and the session's mode stays as it was.
    const Status created = admin.execute(
        fmt::format("SET STATEMENT sql_mode = 'NO_AUTO_VALUE_ON_ZERO' FOR CREATE TABLE "
                    "`{}`.`p_{}` (c {} {} DEFAULT {})",
                    probe_db, column, row[1].value_or(""),
                    row[2] == SqlValue("YES") ? "NULL" : "NOT NULL", row[3].value_or("NULL")));
    // Only error 1067, an invalid default value, counts as a refusal. If `a` or `b` failed for
    // another reason, the comparison below would report a mismatch together with the server's
    // message.
    const bool fails =
        !created.ok() && created.error().message.find("error 1067") != std::string::npos;
    // The closing backtick and the colon belong to the prefix, so a column is not taken for
    // another whose name merely begins the same way.
    const bool is_named = std::any_of(named.begin(), named.end(), [&](const std::string& item) {
      return item.rfind(fmt::format("`d_bad`.`{}`:", column), 0) == 0;
    });
    // Checks both directions: a default the server refuses must be named, and one it accepts must
    // not be.
    EXPECT_EQ(fails, is_named) << column << ": "
                               << (created.ok() ? "created" : created.error().message);
  }
}

// The counts stay within the budget: a table beyond it, or beyond what is left of it, is named
// as one whose values may change.
TEST_F(DumpFidelityTest, TablesBeyondTheBudgetAreNamedWithoutACount) {
  // a_first and b_second each hold one value that changes. c_fine holds a FLOAT that survives, so
  // it appears only when its values could not be counted.
  const auto source_db =
      source_database("tw_df_budget", {"CREATE TABLE a_first (id INT PRIMARY KEY, f FLOAT)",
                                       "INSERT INTO a_first VALUES (1, 1234567), (2, 0.5)",
                                       "CREATE TABLE b_second (id INT PRIMARY KEY, y YEAR(2))",
                                       "INSERT INTO b_second VALUES (1, 1969)",
                                       "CREATE TABLE c_fine (id INT PRIMARY KEY, f FLOAT)",
                                       "INSERT INTO c_fine VALUES (1, 0.5)"});
  const auto profile_src = profile("src", Server::plain);
  auto endpoint = rig_->connections->open_endpoint(profile_src, 5);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().message;
  // Calls the inspection and the checks directly instead of making a plan, because the budget can
  // then be passed in.
  auto inspection = inspect_source(*endpoint, source_db);
  ASSERT_TRUE(inspection.ok()) << inspection.error().message;
  // The limits below are multiples of this one size and so rely on the three small tables being
  // equally large.
  const std::uint64_t table_bytes = inspection->tables.front().data_bytes;
  // Zero would make table_bytes - 1 wrap round to a huge unsigned number, and the limit meant to
  // be too small would admit every table.
  ASSERT_GT(table_bytes, 0u);

  const std::string may_change = "values may change (too much data to count before the clone)";
  const std::string not_in_time = "values may change (not counted in the time the plan allows)";
  struct Budget {
    const char* what;
    // The first number limits a single table and the second the sum over the tables. A fourth
    // number of 0 leaves no time for counting.
    FidelityBudget budget;
    std::vector<std::string> floats;
    std::vector<std::string> years;
  };
  // In the third entry the total equals one table: a_first uses it up and gets its count, and
  // nothing is left for b_second and c_fine, which are named without one. In the first entry all
  // three fit, so c_fine is counted, found unchanged and left out.
  const Budget budgets[] = {
      {"all counted",
       {table_bytes, 3 * table_bytes, 10},
       {"`a_first`.`f`: 1 value changes"},
       {"`b_second`.`y`: 1 value changes"}},
      {"each table too large",
       {table_bytes - 1, 3 * table_bytes, 10},
       {"`a_first`.`f`: " + may_change, "`c_fine`.`f`: " + may_change},
       {"`b_second`.`y`: " + may_change}},
      {"the total spent on the first",
       {table_bytes, table_bytes, 10},
       {"`a_first`.`f`: 1 value changes", "`c_fine`.`f`: " + may_change},
       {"`b_second`.`y`: " + may_change}},
      // A slow or busy server names the same columns, not fewer.
      {"no time left",
       {table_bytes, 3 * table_bytes, 10, 0},
       {"`a_first`.`f`: " + not_in_time, "`c_fine`.`f`: " + not_in_time},
       {"`b_second`.`y`: " + not_in_time}},
  };
  for (const auto& [what, budget, floats, years] : budgets) {
    SCOPED_TRACE(what);
    std::map<std::string, std::vector<std::string>> found;
    // The endpoint and the inspection are reused for all budgets, so only the budget can change
    // the outcome.
    for (const auto& check : dump_fidelity_checks(*endpoint, *inspection, false, budget)) {
      found[check.id] = check.details;
    }
    // The map must hold these two checks and no others.
    EXPECT_EQ(found, (std::map<std::string, std::vector<std::string>>{{"dump_float", floats},
                                                                      {"dump_year2", years}}));
  }

  // A count the server cuts off, here one that waits for a table another session has locked,
  // leaves the tables it counted named as not counted in time.
  auto holder = connect_mysql(testing::clone_server_target(Server::plain), source_db);
  ASSERT_TRUE(holder.ok()) << holder.error().message;
  testing::run_sql(*holder, {"LOCK TABLES b_second WRITE"});
  std::map<std::string, std::vector<std::string>> cut;
  // Only b_second is locked, yet a_first and c_fine are expected without a count too: what was cut
  // off is not reported in part. The byte limits admit all three tables, so time is the only
  // reason left.
  for (const auto& check :
       dump_fidelity_checks(*endpoint, *inspection, false, {table_bytes, 3 * table_bytes, 1, 20})) {
    cut[check.id] = check.details;
  }
  // Released before the comparison, so nothing later in the test waits for b_second.
  testing::run_sql(*holder, {"UNLOCK TABLES"});
  EXPECT_EQ(cut,
            (std::map<std::string, std::vector<std::string>>{
                {"dump_float", {"`a_first`.`f`: " + not_in_time, "`c_fine`.`f`: " + not_in_time}},
                {"dump_year2", {"`b_second`.`y`: " + not_in_time}}}));
}

// The rule for text against the server's own conversion, which follows the collation: a
// single-byte collation maps to Unicode exactly when all its 256 codes come back from UTF-8
// unchanged; each multi-byte one that is not Unicode has codes that come back as '?'.
TEST_F(DumpFidelityTest, UnicodeMappedCollationsAreThoseWhoseEveryCodeComesBack) {
  auto admin = testing::clone_server_admin(Server::plain);
  // One row for each collation and not for each character set, because two collations of one set
  // can differ: in t_bytes the byte 80 is lost under latin2_czech_cs and kept under
  // latin2_croatian_ci.
  auto collations = admin.query(
      "SELECT CHARACTER_SET_NAME, COLLATION_NAME, MAXLEN FROM information_schema.COLLATIONS JOIN "
      "information_schema.CHARACTER_SETS USING (CHARACTER_SET_NAME) ORDER BY 2");
  ASSERT_TRUE(collations.ok()) << collations.error().message;
  // Guards against a short or empty list, with which the loop would pass after checking little or
  // nothing.
  ASSERT_GT(collations->size(), 200u);
  // For these sets the rule must answer yes without a trial; the code ranges tried below suit only
  // the others.
  const std::set<std::string> unicode = {"binary", "ucs2",    "utf8mb3", "utf8mb4",
                                         "utf16",  "utf16le", "utf32"};
  for (const auto& row : *collations) {
    const std::string charset = row[0].value_or("");
    const std::string collation = row[1].value_or("");
    if (unicode.count(charset)) {
      EXPECT_TRUE(collation_maps_to_unicode(charset, collation)) << collation;
      continue;
    }
    const bool single_byte = row[2] == SqlValue("1");
    // All 256 codes of a single-byte set, and all two-byte codes from 0x8000 of another.
    auto changed = admin.query_number(fmt::format(
        "SELECT COUNT(*) FROM (SELECT CONVERT(UNHEX(LPAD(HEX(seq), {0}, '0')) USING {1}) COLLATE "
        "{2} AS c FROM mysql.seq_{3}_to_{4}) AS codes WHERE CAST(c AS BINARY) <> "
        "CAST(CONVERT(CONVERT(c USING utf8mb4) USING {1}) AS BINARY)",
        single_byte ? 2 : 4, charset, collation, single_byte ? 0 : 0x8000,
        single_byte ? 255 : 0xFFFF));
    ASSERT_TRUE(changed.ok()) << collation << ": " << changed.error().message;
    // Zero changed codes must go with a yes from the rule, and one or more with a no, so the rule
    // fails here whether it is too generous or too strict.
    EXPECT_EQ(collation_maps_to_unicode(charset, collation), changed->value_or(0) == 0)
        << collation;
  }
}

}  // namespace
}  // namespace tarnwell
