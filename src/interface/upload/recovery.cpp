// Uploads stuck in "uploading" back to the queue: all of them, or the ones that look stalled.
// Both answer a sentence for the user, and fail with one too.
#include <fmt/format.h>

#include "database/repositories/uploads/upload_queue.hpp"
#include "interface/upload/handlers.hpp"

namespace orvane::ipc::upload {
namespace {

rt::Task<Answer> force_recover_all_uploads(Request&) {
    auto n = co_await rt::run_blocking([] { return db::force_recover_all_uploading(); });
    if (!n) co_return Answer::failure(fmt::format("Erro na recuperação forçada: {}", n.error()));
    co_return Answer::text(fmt::format("Forçado: {} uploads voltaram para pending", *n));
}

rt::Task<Answer> recover_stalled_uploads(Request&) {
    auto n = co_await rt::run_blocking([] { return db::recover_stalled_uploads(); });
    if (!n) co_return Answer::failure(fmt::format("Erro ao recuperar uploads: {}", n.error()));
    if (*n == 0) co_return Answer::text("Nenhum upload travado encontrado");
    co_return Answer::text(fmt::format("Recuperados {} uploads travados", *n));
}

}  // namespace

void register_recovery(Registry& r) {
    r.async("force_recover_all_uploads", &force_recover_all_uploads);
    r.async("recover_stalled_uploads", &recover_stalled_uploads);
}

}  // namespace orvane::ipc::upload
