// The start-up report to the web service and the version verdict it brings back.
#pragma once

#include <string>

#include "interface/core/command.hpp"
#include "shared/records/version_info.hpp"

namespace orvane::ipc::system {

inline constexpr const char* kAppVersion = ORVANE_VERSION;

// The answer when the service refuses the report: the program's own version everywhere, no
// update asked for.
records::VersionInfo neutral_version_info();

// Corrects `update_required` from `min_version` unless `force_update` is set or a version does
// not parse (then the record stays as received, with a warning).
records::VersionInfo check_version_consistency(records::VersionInfo info, const std::string& current);

rt::Task<Answer> report_info_to_api(Request& req);
rt::Task<Answer> fts_rebuild_indexes(Request& req);

}  // namespace orvane::ipc::system
