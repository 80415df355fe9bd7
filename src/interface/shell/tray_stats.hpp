// The pool actor's figures as the tray shows them; the program's set-up hands this to the tray
// (tray::set_pool_figures_source). A reply later than the tray's limit counts as none.
#pragma once

#include "modules/tray/polling.hpp"

namespace orvane::ipc {

rt::Task<tray::PoolFigures> ask_pool_for_tray_figures();

}  // namespace orvane::ipc
