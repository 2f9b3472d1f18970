// Every byte from 0x7F up, in every client character set the policy accepts, must read as the
// server's lexer reads it: after "--", between words, inside names and at the end of a stored
// program's body. Each text is put to the policy and to the server, and their readings compared.
#include "services/sql_guard/sql_guard.h"

#include "services/sql_guard/client_charsets.h"
#include "services/sql_guard/normalizer.h"

#include "sql_guard_server.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwell::sql_guard {
namespace {

constexpr const char* kCharsets[] = {
    "armscii8", "ascii",   "cp1250",  "cp1251", "cp1256", "cp1257", "cp850",    "cp852",
    "cp866",    "dec8",    "geostd8", "greek",  "hebrew", "hp8",    "keybcs2",  "koi8r",
    "koi8u",    "latin1",  "latin2",  "latin5", "latin7", "macce",  "macroman", "swe7",
    "tis620",   "utf8mb4", "utf8mb3", "utf8",   "binary"};

std::string byte_name(unsigned char byte) {
  return "byte " + hex(std::string(1, static_cast<char>(byte)));
}

// A context that has read the dump's SET NAMES, as the import reads it.
PolicyContext context_in(const PolicyOptions& options, const std::string& charset) {
  PolicyContext context = new_policy_context(options);
  auto verdict = check_statement(context, "/*!40101 SET NAMES " + charset + " */", 1);
  EXPECT_TRUE(std::holds_alternative<Allow>(verdict)) << charset;
  if (auto* allow = std::get_if<Allow>(&verdict)) apply_effect(context, allow->effect);
  EXPECT_EQ(context.client_charset, charset);
  return context;
}

// The statements the splitter cuts from `dump` under the context's reading.
std::vector<std::string> split(const PolicyContext& context, const std::string& dump) {
  auto splitter = new_statement_splitter(std::make_unique<MemorySource>(dump), MAX_STATEMENT_BYTES);
  std::vector<std::string> statements;
  DumpStatement statement;
  while (splitter.next_statement(context.no_backslash_escapes, context.ansi_quotes, *context.lex,
                                 statement) == SplitStatus::statement) {
    statements.emplace_back(statement.text.view());
  }
  return statements;
}

// "--" before a byte opens a comment exactly where the server's does: the splitter keeps the
// statement whole across the delimiter in the comment, and the normaliser drops the comment,
// or neither does.
TEST(SqlGuardLexerBytesTest, DashesBeforeEachByteOpenACommentExactlyWhenTheServerSaysSo) {
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER");
  auto m = connect();
  ASSERT_TRUE(m);
  PolicyOptions options{"sqlguard_dashes",       "src", "NO_AUTO_VALUE_ON_ZERO",
                        server_version(m.get()), true,  false};
  for (const char* charset : kCharsets) {
    SCOPED_TRACE(charset);
    ASSERT_EQ(exec(m.get(), std::string("SET NAMES ") + charset), "");
    const PolicyContext context = context_in(options, charset);
    for (int b = 0x7F; b <= 0xFF; ++b) {
      SCOPED_TRACE(byte_name(static_cast<unsigned char>(b)));
      // As a comment: SELECT 1 + 10. Otherwise an error at the server.
      const std::string text =
          "SELECT 1 --" + std::string(1, static_cast<char>(b)) + " ;; SELECT 2 ;;\n+ 10";
      const std::string server = answer(m.get(), text);
      const auto statements = split(context, "DELIMITER ;;\n" + text + " ;;\n");
      if (server == "11") {
        ASSERT_EQ(statements.size(), 1u);
        std::string normalized = statements[0];
        size_t size = normalized.size();
        ASSERT_FALSE(
            normalize_statement(normalized.data(), size, options, false, false, *context.lex));
        normalized.resize(size);
        EXPECT_EQ(normalized.find("SELECT 2"), std::string::npos) << normalized;
        EXPECT_EQ(answer(m.get(), normalized), "11");
      } else {
        EXPECT_EQ(server, "error");
        EXPECT_EQ(statements.size(), 3u);
      }
    }
  }
}

// The name the server reads where a table is named, from its answer that no such table exists;
// nothing when it reads no one name there.
std::optional<std::string> table_named(MYSQL* m, const std::string& db, const std::string& sql) {
  constexpr unsigned kNoSuchTable = 1146;
  if (mysql_real_query(m, sql.data(), sql.size()) == 0 || mysql_errno(m) != kNoSuchTable) {
    return std::nullopt;
  }
  const std::string message = mysql_error(m);  // Table 'db.name' doesn't exist
  const std::string head = "Table '" + db + ".", tail = "' doesn't exist";
  if (!message.starts_with(head) || !message.ends_with(tail)) return std::nullopt;
  const std::string name = message.substr(head.size(), message.size() - head.size() - tail.size());
  // The message writes a character it cannot print as \XXXX, its code point in hex: the
  // server gives it back in UTF-8.
  std::string decoded;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\' || i + 4 >= name.size()) {
      decoded.push_back(name[i]);
      continue;
    }
    decoded += answer(m, "SELECT CONVERT(CONVERT(UNHEX('" + name.substr(i + 1, 4) +
                             "') USING ucs2) USING utf8mb4)");
    i += 4;
  }
  return decoded;
}

std::string with_byte(std::string text, unsigned char byte) {
  return text.replace(text.find('~'), 1, 1, static_cast<char>(byte));
}

// Between words and inside names: the name the policy records is the one the server reads at
// the same place.
TEST(SqlGuardLexerBytesTest, EachByteEndsANameExactlyWhereTheServerEndsIt) {
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER");
  const std::string db = "sqlguard_lexer_names";
  Destination destination(db);
  ASSERT_TRUE(destination.session());
  auto m = connect();
  ASSERT_TRUE(m);
  ASSERT_EQ(exec(m.get(), "USE " + db), "");
  PolicyOptions options{db, "src", "NO_AUTO_VALUE_ON_ZERO", server_version(m.get()), true, false};
  struct Shape {
    const char* policy;  // what the policy reads, '~' standing for the byte
    const char* server;  // the same name where the server tells the name it read
  };
  const Shape shapes[] = {
      {"CREATE TABLE w~(a INT)", "INSERT INTO w~(a) VALUES (1)"},
      {"CREATE TABLE n~m (a INT)", "INSERT INTO n~m (a) VALUES (1)"},
  };
  int compared = 0;
  for (const char* charset : kCharsets) {
    SCOPED_TRACE(charset);
    ASSERT_EQ(exec(m.get(), std::string("SET NAMES ") + charset), "");
    ASSERT_EQ(exec(m.get(), "SET character_set_results = utf8mb4"), "");
    const PolicyContext in_set = context_in(options, charset);
    for (int b = 0x7F; b <= 0xFF; ++b) {
      SCOPED_TRACE(byte_name(static_cast<unsigned char>(b)));
      for (const Shape& shape : shapes) {
        const std::string text = with_byte(shape.policy, static_cast<unsigned char>(b));
        SCOPED_TRACE(text);
        auto server =
            table_named(m.get(), db, with_byte(shape.server, static_cast<unsigned char>(b)));
        if (!server) continue;
        ++compared;
        PolicyContext context = in_set;
        const Verdict verdict = check_statement(context, text, 1);
        ASSERT_TRUE(std::holds_alternative<Allow>(verdict))
            << std::get<Rejection>(verdict).display();
        const auto* created = std::get_if<Created>(&std::get<Allow>(verdict).effect);
        ASSERT_TRUE(created);
        EXPECT_EQ(created->name, *server);
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

// At the end of a body and between its words: the server, without multi-statements as the
// importer's session, takes each text as one statement only if the policy allows it, and no
// text the policy allows runs a second statement on a session with them; a name of the source
// after such a byte points at the target.
TEST(SqlGuardLexerBytesTest, EachByteEndsABodyAndItsWordsAsTheServerReadsThem) {
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER");
  const std::string db = "sqlguard_lexer_bodies";
  Destination destination(db);
  MYSQL* utf8 = destination.session();
  ASSERT_TRUE(utf8);
  auto m = connect();
  auto multi = connect(CLIENT_MULTI_STATEMENTS);
  ASSERT_TRUE(m && multi);
  for (MYSQL* session : {m.get(), multi.get()}) ASSERT_EQ(exec(session, "USE " + db), "");
  PolicyOptions options{db, "src", "NO_AUTO_VALUE_ON_ZERO", server_version(utf8), true, false};
  const char* bodies[] = {
      "CREATE PROCEDURE p() BEGIN SELECT 1;~END",
      "CREATE PROCEDURE p() BEGIN SELECT 1;~END; SET @x = 1; END",
      "CREATE PROCEDURE p() BEGIN SELECT 1; END~; SET @x = 1",
      "CREATE PROCEDURE p()~BEGIN~DELETE~FROM~src.t~WHERE~a~=~1;~END",
  };
  int taken = 0;
  for (const char* charset : kCharsets) {
    SCOPED_TRACE(charset);
    for (MYSQL* session : {m.get(), multi.get()}) {
      ASSERT_EQ(exec(session, std::string("SET NAMES ") + charset), "");
    }
    const PolicyContext in_set = context_in(options, charset);
    for (int b = 0x7F; b <= 0xFF; ++b) {
      SCOPED_TRACE(byte_name(static_cast<unsigned char>(b)));
      for (const char* body : bodies) {
        std::string text = body;
        for (size_t at = text.find('~'); at != std::string::npos; at = text.find('~', at)) {
          text[at] = static_cast<char>(b);
        }
        SCOPED_TRACE(text);
        PolicyContext context = in_set;
        const Verdict verdict = check_statement(context, text, 1);
        const auto* allow = std::get_if<Allow>(&verdict);
        if (exec(m.get(), text).empty()) {
          ++taken;
          EXPECT_TRUE(allow) << std::get<Rejection>(verdict).display();
          ASSERT_EQ(exec(utf8, "DROP PROCEDURE p"), "");
        }
        if (!allow) continue;
        const std::string run = allow->text.empty() ? text : allow->text;
        EXPECT_TRUE(runs_as_one_statement(multi.get(), run)) << "a second statement";
        // Where the server made it, its body names the target, not the source.
        const std::string source_at =
            value(utf8,
                  "SELECT LOCATE('src', ROUTINE_DEFINITION) FROM information_schema.ROUTINES "
                  "WHERE ROUTINE_SCHEMA = '" +
                      db + "' AND ROUTINE_NAME = 'p'");
        if (source_at == "<none>") continue;
        EXPECT_EQ(source_at, "0") << run;
        ASSERT_EQ(exec(utf8, "DROP PROCEDURE p"), "");
      }
    }
  }
  EXPECT_GT(taken, 20);
}

// The texts of the fault as it was found, under latin1, where the server reads 0xA0 as a space.
TEST(SqlGuardLexerBytesTest, ANoBreakSpaceUnderLatin1HidesNoOptionNameOrStatement) {
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER");
  const std::string db = "sqlguard_latin1_space";
  Destination destination(db);
  MYSQL* m = destination.session();
  ASSERT_TRUE(m);
  ASSERT_EQ(exec(m, "SET NAMES latin1"), "");
  PolicyOptions options{db, "a5", "NO_AUTO_VALUE_ON_ZERO", server_version(m), true, false};
  const PolicyContext latin1 = context_in(options, "latin1");
  const std::string tmpdir = value(m, "SELECT @@tmpdir");
  struct Refused {
    std::string text;
    std::string message;
  };
  const Refused refused[] = {
      {"CREATE TABLE dd1 (a INT) ENGINE=InnoDB DATA\xA0"
       "DIRECTORY='" +
           tmpdir + "'",
       "DATA/INDEX DIRECTORY table options are not permitted during import"},
      {"CREATE TABLE dd2 (a INT) ENGINE\xA0=\xA0MERGE UNION=(t)",
       "MERGE tables are not permitted during import"},
      {"CREATE TABLE dd3 (a INT) ENGINE\xA0=\xA0"
       "FEDERATED",
       "storage engine FEDERATED is not permitted during import"},
      {"CREATE TABLE dd4 (a INT) CONNECTION\xA0='mysql://u@h/d/t'",
       "tables with a CONNECTION option (federated) are not permitted"},
      {"CREATE TABLE dd5 (a INT)\xA0SELECT 1 AS a",
       "CREATE TABLE ... SELECT/LIKE is not permitted during import"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    PolicyContext context = latin1;
    const Verdict verdict = check_statement(context, c.text, 1);
    ASSERT_TRUE(std::holds_alternative<Rejection>(verdict));
    EXPECT_EQ(std::get<Rejection>(verdict).message, c.message);
  }
  // The server reads the first as a table in that folder.
  ASSERT_EQ(exec(m, refused[0].text), "");
  EXPECT_EQ(exec(m, "DROP TABLE dd1"), "");

  PolicyContext context = latin1;
  const Verdict body = check_statement(context,
                                       "CREATE PROCEDURE p() BEGIN SELECT 1;\xA0"
                                       "END; SET @x = 1; END",
                                       1);
  ASSERT_TRUE(std::holds_alternative<Rejection>(body));

  context = latin1;
  const Verdict deletes = check_statement(context,
                                          "CREATE PROCEDURE p() BEGIN DELETE FROM\xA0"
                                          "a5.t WHERE a = 1; END",
                                          1);
  ASSERT_TRUE(std::holds_alternative<Allow>(deletes)) << std::get<Rejection>(deletes).display();
  EXPECT_EQ(std::get<Allow>(deletes).text,
            "CREATE PROCEDURE p() BEGIN DELETE FROM\xA0`" + db + "`.t WHERE a = 1; END");

  // An ordinary program with no-break spaces is allowed as it stands.
  context = latin1;
  const std::string ordinary =
      "CREATE PROCEDURE q()\xA0"
      "BEGIN\xA0SELECT\xA0"
      "1;\xA0"
      "END";
  const Verdict plain = check_statement(context, ordinary, 1);
  ASSERT_TRUE(std::holds_alternative<Allow>(plain)) << std::get<Rejection>(plain).display();
  EXPECT_EQ(std::get<Allow>(plain).text, ordinary);
  EXPECT_EQ(exec(m, ordinary), "");
}

}  // namespace
}  // namespace tarnwell::sql_guard
