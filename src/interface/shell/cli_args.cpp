/*
 * Answers with a JSON list of the upload paths parsed from the process's own command line.
 */
#include <nlohmann/json.hpp>

#include "interface/shell/handlers.hpp"
#include "modules/system/upload_args.hpp"

namespace orvane::ipc {

Answer get_cli_args(Request&) {
    const auto paths = system::parse_upload_argv(system::process_argv());
    return Answer::value(nlohmann::json(paths));
}

}  // namespace orvane::ipc
