#include "util/redact.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

struct Case {
  const char* in;
  const char* out;
};

void expect_all(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(redact(c->in), c->out) << c->in;
}

// The secret set is process-wide and only grows, so each test registers secrets of its own.
TEST(RedactSecretsTest, LongestSecretFirstAndEveryOccurrence) {
  register_secret("alpha-long-secret");
  register_secret("long-sec");
  const Case cases[] = {
      {"", ""},
      {"nothing to hide here", "nothing to hide here"},
      {"a alpha-long-secret b alpha-long-secret", "a **** b ****"},
      {"x long-sec y", "x **** y"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(RedactSecretsTest, ShortSecretsIgnoredAndCharactersCounted) {
  register_secret("q7z");
  register_secret("k9w2");
  register_secret("\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab");      // four characters, eight bytes
  register_secret("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac");  // three characters, nine bytes
  const Case cases[] = {
      {"see q7z", "see q7z"},
      {"see k9w2", "see ****"},
      {"x\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xabx", "x****x"},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(RedactSecretsTest, RegisteredSecretAsRuleValueStaysMasked) {
  register_secret("Tr0ub4dor&3");
  const Case cases[] = {
      {"password=Tr0ub4dor&3 ok", "password=**** ok"},
      {R"({"password":"Tr0ub4dor&3"})", R"({"password":"****"})"},
      {R"({"password":"unregistered"})", R"({"password":"unregistered"})"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(RedactRulesTest, PasswordLikePairs) {
  const Case cases[] = {
      {"PASSWORD = hunter2 next", "PASSWORD = **** next"},
      {"passwd:abc", "passwd:****"},
      {"pwd=\"two words\" tail", "pwd=**** tail"},
      {"passphrase='multi\nline' x", "passphrase=**** x"},
      {"secret=\"\" end", "secret=**** end"},
      {"db_password=abc;def ghi", "db_password=**** ghi"},
      {"mysecretkey=v", "mysecretkey=v"},  // a letter between key word and "=" breaks the match
      {"Secret:\xe3\x80\x80value", "Secret:\xe3\x80\x80****"},  // ideographic space is whitespace
      {"password=a\xc2\xa0rest", "password=****\xc2\xa0rest"},  // no-break space ends the value
      {"\xc5\xbf"
       "ecret=x1",
       "\xc5\xbf"
       "ecret=****"},  // long s folds to s
      {"password", "password"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// The server says whether a password was sent; that phrase is no secret and the message must
// keep its closing parenthesis before the hint that follows. A password that is YES or NO
// anywhere else is still a password.
TEST(RedactRulesTest, WhetherAPasswordWasSentStaysAndValuesAroundItAreMasked) {
  const std::string denied =
      "MySQL error 1045 (28000): Access denied for user "
      "'tester'@'127.0.0.1' (using password: ";
  const std::string hint = " Check the MySQL username and password for this profile.";
  const Case cases[] = {
      {"(using password: YES)", "(using password: YES)"},
      {"(using password: NO)", "(using password: NO)"},
      {"(using password: NO).", "(using password: NO)."},
      {"Got error: 1045: \"Access denied for user 'u'@'h' (using password: YES)\" when trying",
       "Got error: 1045: \"Access denied for user 'u'@'h' (using password: YES)\" when trying"},
      {"(using password: YES) password=hunter2", "(using password: YES) password=****"},
      {"passwd: NO", "passwd: ****"},
      {"password=YES", "password=****"},
      {"password: NO", "password: ****"},
      {"password=NO, then passwd: YES.", "password=**** then passwd: ****"},
      {"password: NO)", "password: ****"},
      {"using password: YES)", "using password: ****"},
      {"(using passwd: NO)", "(using passwd: ****"},
      {"(using password=YES)", "(using password=****"},
      {"(using password:YES)", "(using password:****"},
      {"(using PASSWORD: YES)", "(using PASSWORD: ****"},
      {"(using secret: NO)", "(using secret: ****"},
      {"(using password: YES", "(using password: ****"},
      {"password: YESMAN", "password: ****"},
      {"password: NOT-this-one", "password: ****"},
      {"(using password: YES)x", "(using password: ****"},
      {"(using password: yes)", "(using password: ****"},
      {"password: 'YES'", "password: ****"},
      {"secret=NO)) x", "secret=**** x"},
  };
  expect_all(std::begin(cases), std::end(cases));
  for (const char* answer : {"YES)", "NO)"}) {
    const std::string text = denied + answer + hint;
    EXPECT_EQ(redact(text), text);
  }
}

TEST(RedactRulesTest, IdentifiedBy) {
  const Case cases[] = {
      {"CREATE USER u IDENTIFIED BY 'p@ss w'", "CREATE USER u IDENTIFIED BY '****'"},
      {"identified   by\t\"dq\";", "identified   by\t'****';"},
      {"Identified With mysql_native_password By \"x\"",
       "Identified With mysql_native_password By '****'"},
      {"IDENTIFIED BY PASSWORD", "IDENTIFIED BY PASSWORD"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(RedactRulesTest, UrlUserInformation) {
  const Case cases[] = {
      {"mysql://root:s3cr3t@db.example:3306/x", "mysql://root:****@db.example:3306/x"},
      {"see HTTPS://u:p%40ss@host/", "see HTTPS://u:****@host/"},
      {"ssh://deploy@host:22", "ssh://deploy@host:22"},
      {"git+ssh://a:b@c d://e:f@g", "git+ssh://a:****@c d://e:****@g"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(RedactRulesTest, DashPOption) {
  const Case cases[] = {
      {"-phunter2 -u root", "-p**** -u root"},
      {"mysql -u root -pxyz db", "mysql -u root -p**** db"},
      {"mysql\t-pabc", "mysql\t-p****"},
      {"mysql -p xyz", "mysql -p xyz"},
      {"mysql -Pxyz", "mysql -Pxyz"},
      {"a-pxyz", "a-pxyz"},
      {"-pa -pb", "-p**** -p****"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(RedactRulesTest, InvalidUtf8DoesNotCutAValueShort) {
  EXPECT_EQ(redact("password=ab\xff"
                   "cd tail"),
            "password=**** tail");
}

}  // namespace
}  // namespace tarnwell
