#include "docker_ops/outcome.h"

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

}  // namespace nimbrel::docker_ops
