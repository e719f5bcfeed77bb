// POST /docker-login against the fake docker: the argument vector, the
// password on standard input and nowhere else, the refusal and failure bodies,
// and the outcome record in this endpoint's member order.

#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace nimbrel::e2e {
namespace {

using Args = std::vector<std::string>;

constexpr char kPassword[] = "Zq7-pässwörd-ñ";
constexpr char kRefusal[] =
    R"({"success":false,"type":"error","message":"Username y password son obligatorios"})";

std::string login_body(std::string_view username, std::string_view password) {
  return boost::json::serialize(boost::json::object{{"username", username}, {"password", password}});
}

std::string outcome(bool success, std::string_view out, std::string_view err, int returncode) {
  return R"({"success":)" + std::string(success ? "true" : "false") + R"(,"type":")" +
         (success ? "success" : "error") + R"(","message":")" +
         (success ? "Login en Docker Hub Exitoso." : "Error al Iniciar Sesión en Docker Hub.") +
         R"(","stdout":)" + boost::json::serialize(boost::json::string(out)) + R"(,"stderr":)" +
         boost::json::serialize(boost::json::string(err)) + R"(,"returncode":)" +
         std::to_string(returncode) + "}";
}

// The three-member failure body with this status and a describing message.
::testing::AssertionResult is_login_failure(const HttpReply& reply, int status) {
  auto names = member_names(reply);
  boost::json::object body = json_object(reply);
  bool shaped = reply.status == status && names == Args{"success", "type", "message"} &&
                body.at("success") == false && body.at("type") == "error" &&
                body.at("message").is_string() && !body.at("message").as_string().empty();
  if (shaped) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << reply.status << ", body [" << reply.body
                                       << "]; wanted " << status
                                       << " with success false, type error, a message";
}

// Every login test ends by checking that the password went nowhere but to
// docker: no console line at all, and not in the service's stderr or a reply.
class LoginTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(service_.stdout_text(), "") << "the login endpoint wrote to the console";
    std::string err = service_.stderr_text();
    for (const std::string& secret : secrets_) {
      EXPECT_EQ(err.find(secret), std::string::npos) << "password on the service's stderr";
    }
  }

  HttpReply login(const std::string& body, std::string_view password = kPassword) {
    secrets_.emplace_back(password);
    HttpReply reply = post_json("/docker-login", body);
    EXPECT_EQ(reply.body.find(password), std::string::npos) << "password in the reply";
    return reply;
  }

  Service service_;
  std::vector<std::string> secrets_;
};

TEST_F(LoginTest, RegistryJoinsTheArgumentsOnlyWhenGiven) {
  const std::string pw = boost::json::serialize(boost::json::string(kPassword));
  struct Case {
    const char* what;
    std::string registry_member;
    Args args;
  };
  const Args kHub = {"login", "-u", "alice", "--password-stdin"};
  const Case cases[] = {
      {"absent", "", kHub},
      {"null", R"(,"registry":null)", kHub},
      {"empty text", R"(,"registry":"")", kHub},
      {"false", R"(,"registry":false)", kHub},
      {"zero", R"(,"registry":0)", kHub},
      {"given", R"(,"registry":"127.0.0.1:5000")",
       {"login", "-u", "alice", "--password-stdin", "--", "127.0.0.1:5000"}},
      // Past "--" docker takes each as its server argument, never an option.
      {"like an option", R"(,"registry":"--help")",
       {"login", "-u", "alice", "--password-stdin", "--", "--help"}},
      {"like a short option with a value", R"(,"registry":"-p=x")",
       {"login", "-u", "alice", "--password-stdin", "--", "-p=x"}},
      {"a lone dash", R"(,"registry":"-")", {"login", "-u", "alice", "--password-stdin", "--", "-"}},
      {"two dashes", R"(,"registry":"--")",
       {"login", "-u", "alice", "--password-stdin", "--", "--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_fake_log();
    HttpReply reply = login(R"({"username":"alice","password":)" + pw + c.registry_member + "}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, outcome(true, "Login Succeeded\n", "", 0));
    std::vector<FakeCall> calls = fake_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, c.args);
    EXPECT_EQ(calls[0].stdin_bytes, kPassword);
    EXPECT_EQ(calls[0].stdin_source.rfind("pipe:", 0), 0u) << calls[0].stdin_source;
  }
}

TEST_F(LoginTest, PasswordReachesStdinAsItsExactUtf8Bytes) {
  struct Case {
    const char* what;
    std::string body;
    std::string stdin_bytes;
  };
  const Case cases[] = {
      {"non-ASCII letters and a trailing line end", login_body("alice", "Zq7-pässwörd-ñ\n"),
       "Zq7-pässwörd-ñ\n"},
      {"written as JSON escapes", R"({"username":"alice","password":"Zq7-p\u00e4ss\ud83d\ude00\r\n"})",
       "Zq7-päss\xF0\x9F\x98\x80\r\n"},
      {"quotes, backslash, tab and spaces kept", login_body("alice", " Zq7 \"q\" \\ \t "),
       " Zq7 \"q\" \\ \t "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_fake_log();
    HttpReply reply = login(c.body, c.stdin_bytes);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<FakeCall> calls = fake_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stdin_bytes, c.stdin_bytes);
  }
}

TEST_F(LoginTest, MissingMembersAreRefusedAndNothingStarts) {
  const std::string cases[] = {
      "{}",
      R"({"username":"","password":"Zq7-pässwörd-ñ"})",
      R"({"username":"alice"})",
      R"({"username":null,"password":"Zq7-pässwörd-ñ"})",
      R"({"username":"alice","password":false})",
      R"({"username":"alice","password":0})",
      R"({"username":[],"password":"Zq7-pässwörd-ñ"})",
      R"({"username":"alice","password":"","registry":"127.0.0.1:5000"})",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    HttpReply reply = login(body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, kRefusal);
    EXPECT_TRUE(fake_calls().empty()) << "docker was started";
  }
}

TEST_F(LoginTest, MemberGivenButNotTextIsAFailureNotARefusal) {
  const std::string cases[] = {
      R"({"username":5,"password":"Zq7-pässwörd-ñ"})",
      R"({"username":"alice","password":123})",
      R"({"username":["alice"],"password":"Zq7-pässwörd-ñ"})",
      R"({"username":"alice","password":"Zq7-pässwörd-ñ","registry":5})",
      R"({"username":"alice","password":"Zq7-pässwörd-ñ","registry":true})",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    HttpReply reply = login(body);
    EXPECT_TRUE(is_login_failure(reply, 500));
    EXPECT_TRUE(fake_calls().empty()) << "docker was started";
  }
}

TEST_F(LoginTest, ExitStatusDecidesTheOutcomeRecord) {
  HttpReply ok = login(login_body("alice", kPassword));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, outcome(true, "Login Succeeded\n", "", 0));

  HttpReply rejected = login(login_body("wrong", kPassword));
  EXPECT_EQ(rejected.status, 200);
  EXPECT_EQ(rejected.body,
            outcome(false, "",
                    "Error response from daemon: unauthorized: incorrect username or password\n",
                    1));
}

TEST_F(LoginTest, LongPasswordIsWrittenWhileDockerFillsItsOutput) {
  // docker writes more than a pipe holds before it reads the password: a
  // service that writes all of stdin first and reads output later deadlocks.
  const std::string password = "Zq7" + std::string(900'000, 'p');
  HttpReply reply = login(login_body("chatty", password), password);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, outcome(true, std::string(200'000, 'x') + "Login Succeeded\n", "", 0));
  std::vector<FakeCall> calls = fake_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stdin_bytes.size(), password.size());
  EXPECT_TRUE(calls[0].stdin_bytes == password);
}

TEST_F(LoginTest, DockerEndingBeforeReadingThePasswordIsNoFailure) {
  const std::string password = "Zq7" + std::string(900'000, 'q');
  HttpReply reply = login(login_body("early", password), password);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, outcome(true, "Login Succeeded\n", "", 0));
  // Still serving.
  EXPECT_EQ(login(login_body("alice", kPassword)).status, 200);
}

class LoginWithoutDockerTest : public ::testing::TestWithParam<bool> {};

TEST_P(LoginWithoutDockerTest, DockerThatCannotStartIsAFailure) {
  const PathWithoutDocker no_docker(GetParam());
  Service service(no_docker.service_options());
  HttpReply reply = post_json("/docker-login", login_body("alice", kPassword));
  EXPECT_TRUE(is_login_failure(reply, 500));
  EXPECT_EQ(reply.body.find(kPassword), std::string::npos);
  EXPECT_EQ(service.stdout_text(), "");
  EXPECT_EQ(service.stderr_text().find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(, LoginWithoutDockerTest, ::testing::Bool(), [](const auto& param_info) {
  return std::string(param_info.param ? "NotExecutable" : "Missing");
});

}  // namespace
}  // namespace nimbrel::e2e
