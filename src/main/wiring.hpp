// Joins the background services at start-up: the hooks through which the database bootstrap,
// the upload workers and the telemetry reach their neighbours.
#pragma once

namespace orvane::app {

// Error reporting from SENTRY_* (an empty DSN disables it), then the event pipeline and the
// panic report.
void start_telemetry();

// Fills the bootstrap hooks and the upload engine's services with the real implementations.
void wire_services();

}  // namespace orvane::app
