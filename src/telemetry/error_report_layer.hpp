// The error-report layer: ERROR events become reports of the process-wide client, WARN and
// INFO events breadcrumbs; DEBUG and TRACE are ignored.
#pragma once

#include "shared/log.hpp"

namespace orvane::telemetry {

void error_report_layer(const log::Event& event);

}  // namespace orvane::telemetry
