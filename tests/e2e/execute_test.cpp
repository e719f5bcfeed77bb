// POST /execute against the fake docker: what is refused before anything
// runs, what docker is started with, how its run becomes the reply, and the
// console line each request leaves.

#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

constexpr char kConsole[] = "Comando recibido:  ";
constexpr char kErrorSentence[] =
    "Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: ";

// The outcome record in its member order.
std::string outcome(bool success, std::string_view out, std::string_view err,
                    std::string_view type, std::string_view message, int returncode) {
  return R"({"success":)" + std::string(success ? "true" : "false") + R"(,"stdout":)" +
         boost::json::serialize(boost::json::string(out)) + R"(,"stderr":)" +
         boost::json::serialize(boost::json::string(err)) + R"(,"type":")" + std::string(type) +
         R"(","message":")" + std::string(message) + R"(","returncode":)" +
         std::to_string(returncode) + "}";
}

class ExecuteTest : public ::testing::Test {
 protected:
  HttpReply execute(std::string_view text) { return post_json("/execute", command_body(text)); }

  // The only call docker got since the log was last emptied.
  FakeCall only_call() {
    std::vector<FakeCall> calls = fake_calls();
    if (calls.size() != 1) {
      ADD_FAILURE() << "docker was started " << calls.size() << " times, not once";
      return {};
    }
    return calls.front();
  }

  Service service_;
};

TEST_F(ExecuteTest, RefusalsAndFailuresBeforeAnyRun) {
  enum Expect { kExact, kErrorRecord, kGenericFailure };
  struct Case {
    const char* what;
    std::string body;
    int status;
    Expect expect;
    std::string reply;    // for kExact
    std::string console;  // exact console line, or "" when its rendering is free
  };
  const std::string kMissing = R"({"error":"No se recibió un comando"})";
  const std::string kOnlyDocker = R"({"error":"Solo se permiten comandos Docker"})";
  const Case cases[] = {
      {"absent", "{}", 400, kExact, kMissing, ""},
      {"empty text", R"({"textoComando":""})", 400, kExact, kMissing, kConsole},
      {"null", R"({"textoComando":null})", 400, kExact, kMissing, ""},
      {"false", R"({"textoComando":false})", 400, kExact, kMissing, ""},
      {"zero", R"({"textoComando":0})", 400, kExact, kMissing, ""},
      {"zero as a float", R"({"textoComando":0.0})", 400, kExact, kMissing, ""},
      {"negative zero", R"({"textoComando":-0.0})", 400, kExact, kMissing, ""},
      {"empty array", R"({"textoComando":[]})", 400, kExact, kMissing, ""},
      {"empty object", R"({"textoComando":{}})", 400, kExact, kMissing, ""},
      {"other members are ignored", R"({"comando":"docker ps","x":1})", 400, kExact, kMissing, ""},
      {"spaces only are given, then refused", command_body("   "), 403, kExact, kOnlyDocker,
       std::string(kConsole) + "   "},
      {"capital D", command_body("Docker ps"), 403, kExact, kOnlyDocker,
       std::string(kConsole) + "Docker ps"},
      {"first word only begins with docker", command_body("dockerx ps"), 403, kExact, kOnlyDocker,
       std::string(kConsole) + "dockerx ps"},
      {"another program", command_body("ls -la"), 403, kExact, kOnlyDocker,
       std::string(kConsole) + "ls -la"},
      {"docker later in the line", command_body("sudo docker ps"), 403, kExact, kOnlyDocker,
       std::string(kConsole) + "sudo docker ps"},
      {"quoted docker", command_body("\"docker\" ps"), 403, kExact, kOnlyDocker,
       std::string(kConsole) + "\"docker\" ps"},
      {"escaped space joins the first word", command_body("docker\\ ps"), 403, kExact,
       kOnlyDocker, std::string(kConsole) + "docker\\ ps"},
      {"unclosed single quote", command_body("docker stdout 'x"), 500, kErrorRecord, "",
       std::string(kConsole) + "docker stdout 'x"},
      {"unclosed double quote", command_body("docker stdout \"x"), 500, kErrorRecord, "",
       std::string(kConsole) + "docker stdout \"x"},
      {"backslash at the end", command_body("docker stdout x\\"), 500, kErrorRecord, "",
       std::string(kConsole) + "docker stdout x\\"},
      {"a number", R"({"textoComando":5})", 500, kGenericFailure, "", ""},
      {"true", R"({"textoComando":true})", 500, kGenericFailure, "", ""},
      {"an array", R"({"textoComando":["docker","ps"]})", 500, kGenericFailure, "", ""},
      {"an object", R"({"textoComando":{"a":"docker ps"}})", 500, kGenericFailure, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.body);
    std::size_t lines_before = service_.stdout_lines().size();
    HttpReply reply = post_json("/execute", c.body);
    switch (c.expect) {
      case kExact:
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        break;
      case kErrorRecord:
        EXPECT_TRUE(is_error_record(reply, c.status));
        break;
      case kGenericFailure:
        EXPECT_TRUE(is_detail_reply(reply, c.status));
        break;
    }
    EXPECT_TRUE(fake_calls().empty()) << "docker was started";
    // Every request whose body is an object leaves exactly one console line.
    std::vector<std::string> lines = service_.stdout_lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    if (c.console.empty()) {
      EXPECT_EQ(lines.back().rfind(kConsole, 0), 0u) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), c.console);
    }
  }
}

TEST_F(ExecuteTest, OutcomeClassesHaveExactBodies) {
  struct Case {
    const char* text;
    std::string body;
  };
  const Case cases[] = {
      {"docker echo-args",
       outcome(true, "", "", "success_without_output",
               "Comando ejecutado correctamente sin devolver una salida.", 0)},
      {"docker stdout hello",
       outcome(true, "hello", "", "success", "Comando ejecutado correctamente.", 0)},
      {"docker stderr careful",
       outcome(true, "", "careful", "warning", "Comando ejecutado correctamente, con advertencias",
               0)},
      // Standard error decides before standard output.
      {"docker both out err",
       outcome(true, "out", "err", "warning", "Comando ejecutado correctamente, con advertencias",
               0)},
      {"docker exit 1", outcome(false, "", "", "error", kErrorSentence, 1)},
      {"docker exit 125", outcome(false, "", "", "error", kErrorSentence, 125)},
      // Output is sent whole: neither trimmed nor cut.
      {"docker stdout '  two\n\nlines  \n'",
       outcome(true, "  two\n\nlines  \n", "", "success", "Comando ejecutado correctamente.", 0)},
      // A signal exit is an error with the negated signal number.
      {"docker signal TERM", outcome(false, "", "", "error", kErrorSentence, -15)},
      {"docker signal KILL", outcome(false, "", "", "error", kErrorSentence, -9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpReply reply = execute(c.text);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type").rfind("application/json", 0), 0u);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(ExecuteTest, OutputIsDecodedToTextWithLineFeedsAndReplacementCharacters) {
  struct Case {
    const char* text;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"docker crlf", "a\nb\nc\n", ""},
      // A CR LF pair and a UTF-8 letter, each cut between two writes.
      {"docker split-chunks", "d\nx\xc3\xb3\n", ""},
      // Each invalid sequence becomes one U+FFFD and the record still goes out.
      {"docker invalid-utf8", "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD!", ""},
      {"docker stderr \"x\r\ny\rz\"", "", "x\ny\nz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpReply reply = execute(c.text);
    ASSERT_EQ(reply.status, 200) << reply.body;
    boost::json::object body = json_object(reply);  // also proves the body is valid UTF-8
    EXPECT_EQ(body.at("stdout"), c.out);
    EXPECT_EQ(body.at("stderr"), c.err);
    EXPECT_EQ(body.at("returncode"), 0);
  }
}

TEST_F(ExecuteTest, ArgumentsReachDockerExactlyAsTheWordsOfTheText) {
  struct Case {
    const char* text;
    Args args;
  };
  const Case cases[] = {
      {"docker", {}},
      {"docker echo-args \"hello world\" x", {"echo-args", "hello world", "x"}},
      {"docker echo-args a;b c|d e&f $HOME $(id) `id`",
       {"echo-args", "a;b", "c|d", "e&f", "$HOME", "$(id)", "`id`"}},
      {"docker echo-args > out.txt 2>&1 # no comment",
       {"echo-args", ">", "out.txt", "2>&1", "#", "no", "comment"}},
      {"docker echo-args * ~ {a,b} $((1+1))", {"echo-args", "*", "~", "{a,b}", "$((1+1))"}},
      {" \n\t docker echo-args  one \t two \r\n ", {"echo-args", "one", "two"}},
      // White space as Unicode defines it: NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR.
      {"\u00a0\u3000docker echo-args x\u2028", {"echo-args", "x"}},
      {"docker echo-args '' \"\" x", {"echo-args", "", "", "x"}},
      {"docker echo-args 'a \"b\" \\c' \"d 'e' \\\"f\\\" \\\\ \\$ \\g\" h\\ i",
       {"echo-args", "a \"b\" \\c", "d 'e' \"f\" \\ $ \\g", "h i"}},
      {"docker echo-args ab\\\ncd \"ef\\\ngh\"", {"echo-args", "abcd", "efgh"}},
      {"docker echo-args ñandú 日本", {"echo-args", "ñandú", "日本"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    clear_fake_log();
    HttpReply reply = execute(c.text);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(only_call().args, c.args);
  }
  EXPECT_FALSE(std::filesystem::exists(service_.work_dir() + "/out.txt")) << "a redirection ran";
}

TEST_F(ExecuteTest, ConsoleLineEscapesControlCharactersAndHidesLoginPasswords) {
  struct Case {
    const char* text;
    const char* line;  // after "Comando recibido:  "; nullptr: only check the password is gone
  };
  const Case cases[] = {
      {"docker stdout x", "docker stdout x"},
      {"docker echo-args ñandú", "docker echo-args ñandú"},
      {"  docker\techo-args\n", "  docker\\techo-args\\n"},
      // DEL and a C1 control (U+009B) as well as C0 ones.
      {"docker echo-args \r \x1b[31mred \x7f \xc2\x9b", "docker echo-args \\r \\x1b[31mred \\x7f \\x9b"},
      {"docker login -u bob -p s3cr3t-word 127.0.0.1:5000",
       "docker login -u bob -p *** 127.0.0.1:5000"},
      {"docker --debug login --password s3cr3t-word -u bob",
       "docker --debug login --password *** -u bob"},
      {"docker login -p s3cr3t-word 'unclosed", "docker login -p *** 'unclosed"},
      {"docker login --password=s3cr3t-word", nullptr},
      {"docker login -ps3cr3t-word", nullptr},
      // Only a login has a password: a published port is left alone.
      {"docker run -p 8080:80 image", "docker run -p 8080:80 image"},
  };
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    execute(c.text);
    ++requests;
    std::vector<std::string> lines = service_.stdout_lines();
    ASSERT_EQ(lines.size(), requests) << "one line per request";
    if (c.line != nullptr) {
      EXPECT_EQ(lines.back(), std::string(kConsole) + c.line);
    } else {
      EXPECT_EQ(lines.back().find("s3cr3t-word"), std::string::npos) << lines.back();
      EXPECT_NE(lines.back().find("***"), std::string::npos) << lines.back();
    }
  }
}

// A PATH without a usable docker, for the failure to start it.
struct NoDockerCase {
  const char* what;
  bool present_but_not_executable;
};

void PrintTo(const NoDockerCase& c, std::ostream* os) { *os << c.what; }

class ExecuteWithoutDockerTest : public ::testing::TestWithParam<NoDockerCase> {};

TEST_P(ExecuteWithoutDockerTest, DockerThatCannotStartIsAnErrorRecord) {
  const PathWithoutDocker no_docker(GetParam().present_but_not_executable);
  Service service(no_docker.service_options());
  HttpReply reply = post_json("/execute", command_body("docker stdout x"));
  EXPECT_TRUE(is_error_record(reply, 500));
  EXPECT_EQ(service.stdout_lines(), Args{std::string(kConsole) + "docker stdout x"});
  // The service carries on.
  EXPECT_EQ(post_json("/execute", command_body("ls")).status, 403);
}

INSTANTIATE_TEST_SUITE_P(, ExecuteWithoutDockerTest,
                         ::testing::Values(NoDockerCase{"Missing", false},
                                           NoDockerCase{"NotExecutable", true}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(ExecuteChild, HasOnlyStandardFdsItsOwnGroupAndDefaultSignals) {
  Service::Options options;
  options.odd_inheritance = true;
  Service service(options);
  HttpReply reply = post_json("/execute", command_body("docker fds"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The service itself holds a stray fd and its own sockets; docker gets none.
  EXPECT_EQ(json_object(reply).at("stdout"), "0\n1\n2\n");
  std::vector<FakeCall> calls = fake_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].pgid, calls[0].pid) << "not in a process group of its own";
  EXPECT_NE(calls[0].pgid, ::getpgid(service.pid()));
  EXPECT_EQ(calls[0].stdin_source, "/dev/null");
  // The service ran with SIGPIPE, SIGINT and SIGQUIT ignored and SIGUSR1 blocked; docker
  // must not.
  EXPECT_EQ(calls[0].blocked_signals, 0u);
  EXPECT_EQ(calls[0].ignored_signals, 0u);
}

TEST(ExecuteChild, RunsInTheServiceDirectoryWithItsEnvironment) {
  Service::Options options;
  options.env = {"NIMBREL_E2E_MARK=blue sky"};
  Service service(options);
  HttpReply pwd = post_json("/execute", command_body("docker pwd"));
  const std::string dir = std::filesystem::canonical(service.work_dir()).string() + "\n";
  EXPECT_EQ(json_object(pwd).at("stdout"), boost::json::value(dir));
  HttpReply env = post_json("/execute", command_body("docker getenv NIMBREL_E2E_MARK"));
  EXPECT_EQ(json_object(env).at("stdout"), "blue sky");
}

TEST_F(ExecuteTest, CommandsAndLoginsRunOneAtATimeInArrivalOrder) {
  std::vector<HttpReply> replies = post_all_in_order({
      {"/execute", command_body("docker sleep 1 first")},
      {"/docker-login", R"({"username":"alice","password":"pw"})"},
      {"/execute", command_body("docker sleep 1 third")},
  });
  for (const HttpReply& reply : replies) EXPECT_EQ(reply.status, 200) << reply.body;

  std::vector<FakeCall> calls = fake_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (Args{"sleep", "1", "first"}));
  EXPECT_EQ(calls[1].args, (Args{"login", "-u", "alice", "--password-stdin"}));
  EXPECT_EQ(calls[2].args, (Args{"sleep", "1", "third"}));
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_GE(calls[i].start, calls[i - 1].end)
        << "call " << i << " started " << (calls[i - 1].end - calls[i].start)
        << " s before call " << i - 1 << " ended";
  }
}

TEST_F(ExecuteTest, ProcessLeftBehindDoesNotHoldTheReply) {
  auto started = Clock::now();
  HttpReply reply = execute("docker leave-child");
  auto took = Clock::now() - started;
  EXPECT_EQ(reply.body, outcome(true, "", "", "success_without_output",
                                "Comando ejecutado correctamente sin devolver una salida.", 0));
  EXPECT_LT(took, 3s) << "the reply waited for the process docker left behind";

  // What docker left in its group has been ended as well.
  pid_t left = only_call().child;
  ASSERT_GT(left, 0);
  EXPECT_TRUE(wait_until([&] { return !process_running(left); }, 2s))
      << "pid " << left << " still runs";
}

}  // namespace
}  // namespace nimbrel::e2e
