#include "docker_ops/outcome.h"

#include "frame/json_members.h"

namespace nimbrel::docker_ops {

OutcomeClass classify_outcome(int exit_status, bool stderr_empty, bool stdout_empty) {
  if (exit_status != 0) {
    return {false, "error",
            "Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: "};
  }
  if (!stderr_empty) return {true, "warning", "Comando ejecutado correctamente, con advertencias"};
  if (!stdout_empty) return {true, "success", "Comando ejecutado correctamente."};
  return {true, "success_without_output",
          "Comando ejecutado correctamente sin devolver una salida."};
}

std::vector<std::string> outcome_record(const OutcomeClass& outcome, int exit_status,
                                        OutputMembers place, OutputText& stdout_text,
                                        OutputText& stderr_text) {
  frame::JsonMembers record;
  record.boolean("success", outcome.success);
  const auto output = [&] {
    record.escaped_text("stdout", stdout_text.take_json_pieces())
        .escaped_text("stderr", stderr_text.take_json_pieces());
  };
  if (place == OutputMembers::kAfterSuccess) output();
  record.text("type", outcome.type).text("message", outcome.message);
  if (place == OutputMembers::kAfterMessage) output();
  return record.integer("returncode", exit_status).close();
}

std::vector<std::string> outcome_record(const OutcomeClass& outcome, int exit_status,
                                        std::string_view after) {
  return frame::JsonMembers()
      .boolean("success", outcome.success)
      .text("type", outcome.type)
      .text("message", outcome.message)
      .integer("returncode", exit_status)
      .close(after);
}

std::vector<std::string> error_record(std::string_view text) {
  return frame::JsonMembers().text("error", text).close();
}

std::vector<std::string> login_error_record(std::string_view message) {
  return frame::JsonMembers()
      .boolean("success", false)
      .text("type", "error")
      .text("message", message)
      .close();
}

std::vector<std::string> detail_record(std::string_view text) {
  return frame::JsonMembers().text("detail", text).close();
}

}  // namespace nimbrel::docker_ops
