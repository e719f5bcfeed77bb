#include "app/command_line.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "app/openapi.h"

namespace nimbrel::app {
namespace {

TEST(SettingsTest, OriginsAreCheckedAsBrowsersSendThem) {
  struct Case {
    const char* origin;
    bool accepted;
    // For a refusal, a part of the message: what to do instead.
    const char* says = "";
  };
  const Case cases[] = {
      {"http://localhost:3000", true},
      {"https://app.example", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:3000", true},
      {"http://localhost:65535", true},
      {"http://localhost:443", true},
      {"https://app.example:80", true},
      {"http://localhost:3000/", false, "no path"},
      {"http://localhost:3000/app", false, "no path"},
      {"*", false},
      {"null", false},
      {"localhost:3000", false, "http:// or https://"},
      {"ftp://localhost", false, "http:// or https://"},
      {"http://", false},
      {"http://:3000", false},
      {"http://localhost:", false},
      {"http://localhost:0", false},
      {"http://localhost:70000", false},
      {"http://localhost:30a0", false},
      {"http://localhost?x=1", false},
      // Spellings a browser never sends: the message names the one it does.
      {"HTTP://LOCALHOST:3000", false, "--allow-origin http://localhost:3000"},
      {"http://LocalHost:3000", false, "--allow-origin http://localhost:3000"},
      {"Https://App.Example", false, "--allow-origin https://app.example"},
      {"https://app.example:443", false, "send it as \"https://app.example\""},
      {"http://localhost:80", false, "send it as \"http://localhost\""},
      {"http://[::1]:80", false, "send it as \"http://[::1]\""},
      {"http://localhost:03000", false, "--allow-origin http://localhost:3000"},
      // Spaces: two origins in one argument, or a stray blank.
      {"http://localhost:3000 --allow-origin https://app.example", false,
       "one origin per --allow-origin"},
      {"http://localhost:3000 https://app.example", false, "one origin per --allow-origin"},
      {"http://localhost:3000 ", false, "one origin per --allow-origin"},
      {"\thttp://localhost:3000", false, "one origin per --allow-origin"},
      {"http://local host", false, "one origin per --allow-origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto result = check_origin(c.origin);
    EXPECT_EQ(result.ok(), c.accepted);
    if (result.ok()) {
      EXPECT_EQ(*result, c.origin);
    } else {
      EXPECT_NE(result.error().find(c.origin), std::string::npos) << result.error();
      EXPECT_NE(result.error().find(c.says), std::string::npos) << result.error();
    }
  }
}

TEST(SettingsTest, CommandLineCollectsRepeatedOrigins) {
  const char* argv[] = {"nimbrel", "--allow-origin", "http://localhost:3000", "--allow-origin",
                        "https://app.example"};
  const auto parsed = parse_command_line(5, argv);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->action, CommandLine::Action::kServe);
  EXPECT_EQ(parsed->settings.allow_origins,
            (std::vector<std::string>{"http://localhost:3000", "https://app.example"}));
}

TEST(SettingsTest, AnOriginGivenTwiceIsListedOnceWithOneWarning) {
  const char* argv[] = {"nimbrel",         "--allow-origin", "http://localhost:3000",
                        "--allow-origin", "https://app.example", "--allow-origin",
                        "http://localhost:3000", "--allow-origin", "http://localhost:3000"};
  const auto parsed = parse_command_line(9, argv);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->settings.allow_origins,
            (std::vector<std::string>{"http://localhost:3000", "https://app.example"}));
  ASSERT_EQ(parsed->warnings.size(), 1U);
  EXPECT_NE(parsed->warnings[0].find("http://localhost:3000"), std::string::npos);
  EXPECT_EQ(parsed->warnings[0].find("https://app.example"), std::string::npos);
}

TEST(SettingsTest, DashHIsHelp) {
  for (const char* flag : {"-h", "--help"}) {
    const char* argv[] = {"nimbrel", flag};
    const auto parsed = parse_command_line(2, argv);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->action, CommandLine::Action::kHelp);
    EXPECT_NE(parsed->help_text.find("-h [ --help ]"), std::string::npos) << parsed->help_text;
  }
}

// The paths --help lists are the ones the API document describes, method and
// all: a path added to the service and to one of the two shows here.
TEST(SettingsTest, HelpListsThePathsTheApiDocumentDescribes) {
  const char* argv[] = {"nimbrel", "--help"};
  const auto parsed = parse_command_line(2, argv);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  std::set<std::string> listed;
  std::istringstream lines(parsed->help_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string method;
    std::string path;
    if (words >> method >> path && (method == "GET" || method == "POST") && path[0] == '/') {
      listed.insert(method + " " + path);
    }
  }
  std::set<std::string> described;
  const auto document = boost::json::parse(openapi_document()).as_object();
  for (const auto& [path, operations] : document.at("paths").as_object()) {
    for (const auto& operation : operations.as_object()) {
      // A preflight belongs to the path's own method, which --help lists.
      if (operation.key() == "options") continue;
      std::string method = operation.key();
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      described.insert(method + " " + std::string(path));
    }
  }
  EXPECT_EQ(listed.size(), 4U) << parsed->help_text;
  EXPECT_EQ(listed, described) << parsed->help_text;
}

TEST(SettingsTest, NoOriginsMeansTheEmptyList) {
  const char* argv[] = {"nimbrel"};
  const auto parsed = parse_command_line(1, argv);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->settings.allow_origins.empty());
}

TEST(SettingsTest, AllowedUsersAreResolvedByNameOrNumber) {
  const char* argv[] = {"nimbrel", "--allow-user", "nobody", "--allow-user", "1234",
                        "--allow-user", "root"};
  const auto parsed = parse_command_line(7, argv);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->settings.allow_users, (std::vector<uid_t>{65534, 1234, 0}));
  EXPECT_FALSE(parsed->settings.allow_any_user);

  const char* any[] = {"nimbrel", "--allow-any-user"};
  const auto unchecked = parse_command_line(2, any);
  ASSERT_TRUE(unchecked.ok()) << unchecked.error();
  EXPECT_TRUE(unchecked->settings.allow_any_user);
}

TEST(SettingsTest, BadArgumentsFailWithOneLine) {
  const std::vector<std::vector<const char*>> cases = {
      {"nimbrel", "--allow-origin", "http://localhost:3000/"},
      {"nimbrel", "--allow-origin"},
      {"nimbrel", "--port", "80"},
      {"nimbrel", "extra"},
      {"nimbrel", "--allow-user", "no-such-user-here"},
      {"nimbrel", "--allow-user", ""},
      {"nimbrel", "--allow-user", "4294967295"},
      {"nimbrel", "--allow-user", "99999999999"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv.back());
    const auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace nimbrel::app
