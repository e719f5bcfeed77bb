// The service driving the real docker client against a real engine and a
// real registry, both private to the test run (tests/e2e/engine.sh). The
// engine is handed over in NIMBREL_ENGINE_ENV; without one these tests are
// skipped with the reason, and where an engine is required they fail.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "harness.h"
#include "ws_client.h"

namespace nimbrel::e2e {
namespace {

using std::chrono::steady_clock;

std::map<std::string, std::string> read_engine_env() {
  std::map<std::string, std::string> values;
  const char* path = std::getenv("NIMBREL_ENGINE_ENV");
  if (path == nullptr) {
    values["NIMBREL_ENGINE_UNAVAILABLE"] =
        "NIMBREL_ENGINE_ENV is not set (scripts/test.sh starts an engine and sets it)";
    return values;
  }
  std::ifstream file(path);
  if (!file) {
    values["NIMBREL_ENGINE_UNAVAILABLE"] = std::string("cannot read ") + path;
    return values;
  }
  for (std::string line; std::getline(file, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::string json_text(std::string_view text) {
  return boost::json::serialize(boost::json::value(boost::json::string_view(text)));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = read_engine_env();
    if (env_.count("NIMBREL_ENGINE_UNAVAILABLE") != 0U) {
      const std::string reason = env_["NIMBREL_ENGINE_UNAVAILABLE"];
      const char* required = std::getenv("NIMBREL_ENGINE_REQUIRED");
      if (required != nullptr && std::string(required) == "1") {
        FAIL() << "a Docker engine is required here but unavailable: " << reason;
      }
      GTEST_SKIP() << "NO DOCKER ENGINE, real-engine test skipped: " << reason;
    }
    char config_template[] = "/tmp/nimbrel-docker-config.XXXXXX";
    ASSERT_NE(mkdtemp(config_template), nullptr);
    docker_config_ = config_template;

    Service::Options options;
    options.fake_docker_first_on_path = false;
    // The engine is private; the machine's own credentials stay untouched.
    options.env = {"DOCKER_HOST=" + env_["DOCKER_HOST"], "DOCKER_CONFIG=" + docker_config_};
    service_ = std::make_unique<Service>(options);
  }

  void TearDown() override {
    service_.reset();
    if (!docker_config_.empty()) {
      const std::string command = "rm -rf '" + docker_config_ + "'";
      [[maybe_unused]] const int rc = std::system(command.c_str());
    }
  }

  HttpReply execute(std::string_view command) {
    return post_json("/execute", command_body(command));
  }

  std::string image() { return env_["NIMBREL_TEST_IMAGE"]; }
  std::string registry() { return env_["NIMBREL_TEST_REGISTRY"]; }

  HttpReply login(std::string_view password) {
    const std::string body = "{\"username\":" + json_text(env_["NIMBREL_TEST_REGISTRY_USER"]) +
                             ",\"password\":" + json_text(password) +
                             ",\"registry\":" + json_text(registry()) + "}";
    return post_json("/docker-login", body);
  }

  std::map<std::string, std::string> env_;
  std::string docker_config_;
  std::unique_ptr<Service> service_;
};

TEST_F(EngineTest, VersionAndPsReportTheEngine) {
  const HttpReply version = execute("docker version");
  ASSERT_EQ(version.status, 200) << version.body;
  auto body = json_object(version);
  EXPECT_EQ(body.at("returncode").as_int64(), 0) << version.body;
  EXPECT_NE(std::string(body.at("stdout").as_string()).find("Server:"), std::string::npos);

  const HttpReply ps = execute("docker ps");
  ASSERT_EQ(ps.status, 200);
  body = json_object(ps);
  EXPECT_EQ(body.at("type").as_string(), "success");
  EXPECT_TRUE(std::string(body.at("stdout").as_string()).starts_with("CONTAINER ID"));
  EXPECT_EQ(service_->stdout_lines(),
            (std::vector<std::string>{"Comando recibido:  docker version",
                                      "Comando recibido:  docker ps"}));
}

TEST_F(EngineTest, ContainerOutputAndExitStatusComeBackWhole) {
  struct Case {
    std::string command;
    std::string type;
    std::string stdout_text;
    std::string stderr_text;
    int returncode;
  };
  const std::string run = "docker run --rm --pull=never --network none " + image();
  const Case cases[] = {
      {run + R"( sh -c 'printf "a\r\nb\rc\n"; echo err >&2; exit 3')", "error", "a\nb\nc\n",
       "err\n", 3},
      {run + " true", "success_without_output", "", "", 0},
      {run + " sh -c 'echo careful >&2'", "warning", "", "careful\n", 0},
      // stdin is /dev/null, so a command that reads it ends at once.
      {"docker run -i --rm --pull=never --network none " + image() + " cat",
       "success_without_output", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const HttpReply reply = execute(c.command);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = json_object(reply);
    EXPECT_EQ(body.at("type").as_string(), c.type);
    EXPECT_EQ(body.at("stdout").as_string(), c.stdout_text);
    EXPECT_EQ(body.at("stderr").as_string(), c.stderr_text);
    EXPECT_EQ(body.at("returncode").as_int64(), c.returncode);
    EXPECT_EQ(body.at("success").as_bool(), c.returncode == 0);
  }
}

TEST_F(EngineTest, PullFromALoopbackAddressWithNoRegistryFails) {
  const auto started = steady_clock::now();
  const HttpReply reply = execute("docker pull 127.0.0.1:1/none");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = json_object(reply);
  EXPECT_EQ(body.at("type").as_string(), "error");
  EXPECT_FALSE(body.at("success").as_bool());
  EXPECT_NE(body.at("returncode").as_int64(), 0);
  EXPECT_FALSE(body.at("stderr").as_string().empty());
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(EngineTest, LoginStoresCredentialsAndAPushThenSucceeds) {
  const HttpReply wrong = login("not the password");
  ASSERT_EQ(wrong.status, 200) << wrong.body;
  auto body = json_object(wrong);
  EXPECT_FALSE(body.at("success").as_bool());
  EXPECT_EQ(body.at("message").as_string(), "Error al Iniciar Sesión en Docker Hub.");
  EXPECT_NE(body.at("returncode").as_int64(), 0);
  EXPECT_NE(std::string(body.at("stderr").as_string()).find("401"), std::string::npos)
      << wrong.body;

  const HttpReply right = login(env_["NIMBREL_TEST_REGISTRY_PASSWORD"]);
  ASSERT_EQ(right.status, 200) << right.body;
  body = json_object(right);
  EXPECT_TRUE(body.at("success").as_bool()) << right.body;
  EXPECT_EQ(body.at("message").as_string(), "Login en Docker Hub Exitoso.");
  EXPECT_EQ(body.at("returncode").as_int64(), 0);
  const std::string stored = file_text(docker_config_ + "/config.json");
  EXPECT_NE(stored.find(registry()), std::string::npos) << stored;

  // The password reached docker only: never the service's own output.
  const std::string password = env_["NIMBREL_TEST_REGISTRY_PASSWORD"];
  EXPECT_EQ(service_->stdout_text().find(password), std::string::npos);
  EXPECT_EQ(service_->stderr_text().find(password), std::string::npos);

  const std::string target = registry() + "/nimbrel-test/busybox:pushed";
  ASSERT_EQ(json_object(execute("docker tag " + image() + " " + target)).at("returncode"), 0);
  const HttpReply push = execute("docker push " + target);
  ASSERT_EQ(push.status, 200);
  EXPECT_EQ(json_object(push).at("returncode").as_int64(), 0) << push.body;
}

TEST_F(EngineTest, LiveOutputArrivesWhileTheContainerRuns) {
  Connection connection;
  const std::string body = command_body("docker run --rm --pull=never --network none " + image() +
                                        " sh -c 'echo first; sleep 2; echo second'");
  ASSERT_TRUE(connection.send(request_text(
      "POST", "/execute", body,
      {{"Content-Type", "application/json"}, {"Accept", "application/x-ndjson"}})));
  const auto sent = steady_clock::now();
  std::string received;
  steady_clock::time_point first_seen{};
  steady_clock::time_point end_seen{};
  while (steady_clock::now() - sent < std::chrono::seconds(30)) {
    received += connection.read_until_quiet(std::chrono::milliseconds(100));
    if (first_seen == steady_clock::time_point() && received.find("first") != std::string::npos) {
      first_seen = steady_clock::now();
    }
    if (received.find("\"returncode\":0}") != std::string::npos) {
      end_seen = steady_clock::now();
      break;
    }
  }
  ASSERT_NE(first_seen, steady_clock::time_point()) << received;
  ASSERT_NE(end_seen, steady_clock::time_point()) << received;
  EXPECT_GT(end_seen - first_seen, std::chrono::milliseconds(1500)) << received;
  EXPECT_NE(received.find(R"({"stream":"stdout","data":"first\n"})"), std::string::npos);
  EXPECT_NE(received.find(R"("type":"success")"), std::string::npos);
}

TEST_F(EngineTest, InteractiveShellOnATerminal) {
  WsClient client;
  client.answer_cursor_queries();
  client.send_text("{\"textoComando\":" +
                   json_text("docker run -it --rm --pull=never --network none " + image() + " sh") +
                   ",\"cols\":100,\"rows\":30}");
  client.read_output_until("# ", std::chrono::seconds(30));  // root's prompt
  client.send_binary("echo $((6*7))\r");
  // The echo of the line shows the expression; only the shell's answer is 42.
  client.read_output_until("\r\n42\r\n", std::chrono::seconds(10));
  // `stty size` right after a start or a resize may race docker's own
  // setting of the container's terminal ("stty: standard input: ..."), and
  // busybox's sh redraws its line on SIGWINCH, where a line typed meanwhile
  // may be taken for the answer to its cursor query: ask a few times.
  const auto size_shown = [&client](std::string_view size) {
    std::string output;
    for (int attempt = 0; attempt < 5 && output.find(size) == std::string::npos; ++attempt) {
      client.send_binary("stty size\r");
      output += client.poll_output(std::chrono::seconds(2));
    }
    return ::testing::AssertionResult(output.find(size) != std::string::npos) << output;
  };
  EXPECT_TRUE(size_shown("30 100"));
  client.send_text(R"({"resize":{"cols":120,"rows":40}})");
  EXPECT_TRUE(size_shown("40 120"));
  client.send_binary("exit 3\r");
  const TerminalRun run = client.read_until_text(std::chrono::seconds(30));
  EXPECT_EQ(run.text,
            R"({"success":false,"type":"error","message":"Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: ","returncode":3})");
  EXPECT_FALSE(client.read(std::chrono::seconds(10)));
  EXPECT_EQ(client.close_code(), 1000);
}

TEST_F(EngineTest, ExecIntoARunningContainerOnATerminal) {
  const HttpReply run = execute("docker run -d --rm --init --pull=never --network none --name " +
                                std::string("nimbrel-exec ") + image() + " sleep 120");
  ASSERT_EQ(json_object(run).at("returncode").as_int64(), 0) << run.body;
  {
    WsClient client;
    client.answer_cursor_queries();
    client.send_text(R"({"textoComando":"docker exec -it nimbrel-exec sh","cols":80,"rows":24})");
    client.read_output_until("# ", std::chrono::seconds(30));
    client.send_binary("cat /proc/1/cmdline | tr '\\0' ' '; echo\r");
    client.read_output_until("sleep 120", std::chrono::seconds(10));
    client.send_binary("exit\r");
    const TerminalRun end = client.read_until_text(std::chrono::seconds(30));
    EXPECT_NE(end.text.find(R"("message":"Comando ejecutado correctamente.","returncode":0)"),
              std::string::npos)
        << end.text;
  }
  execute("docker rm -f nimbrel-exec");
}

TEST_F(EngineTest, LeavingATerminalEndsTheClientAndTheRemovableContainer) {
  // Without --init the shell is the container's PID 1, which ignores the
  // signals docker passes on, and the container would stay up detached.
  {
    WsClient client;
    client.answer_cursor_queries();
    client.send_text("{\"textoComando\":" +
                     json_text("docker run -it --rm --init --pull=never --network none --name nimbrel-left " +
                               image() + " sh") +
                     ",\"cols\":80,\"rows\":24}");
    client.read_output_until("# ", std::chrono::seconds(30));
    client.abort();
  }
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  std::string listed;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listed = std::string(json_object(execute("docker ps -a --format {{.Names}}")).at("stdout").as_string());
  } while (listed.find("nimbrel-left") != std::string::npos && steady_clock::now() < deadline);
  EXPECT_EQ(listed.find("nimbrel-left"), std::string::npos) << listed;
}

}  // namespace
}  // namespace nimbrel::e2e
