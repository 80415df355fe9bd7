/*
 * Reads folder answers that can arrive in several shapes. The body is parsed once, then read_doc
 * tries the shapes on that one document in a fixed order, and the first that fits wins. Failures
 * of the earlier shapes are dropped, so the error handed back is the one from the bare shape,
 * tried last.
 */
#include "shared/records/remote_folders.hpp"

#include "shared/records/api_responses.hpp"
#include "shared/records/reader.hpp"

namespace orvane::records {

void describe(Fields& f, CreatedFolder& r) {
    f.name("CreatedFolder");
    f.field("id", r.id);
    f.field("nome", r.nome);
    f.defaulted("id_pai", r.id_pai);
}

void describe(Fields& f, FolderCreateResponse& r) {
    f.name("FolderCreateResponse");
    f.field("success", r.success);
    f.field("data", r.data);
}

void describe(Fields& f, FolderCreateListResponse& r) {
    f.name("FolderCreateListResponse");
    f.field("data", r.data);
}

void describe(Fields& f, FolderPath& r) {
    f.name("FolderPath");
    f.field("id", r.id);
    f.field({"name", "nome"}, r.name);
    f.defaulted("path", r.path);
    f.field({"parent_id", "id_pai"}, r.parent_id);
}

// A missing `children` or `parents` leaves an empty list, but an explicit null is refused, since a
// vector accepts nothing but an array.
void describe(Fields& f, FolderRootResponse& r) {
    f.name("FolderRootResponse");
    f.field("id", r.id);
    f.field("nome", r.nome);
    f.defaulted("data_cadastro", r.data_cadastro);
    f.defaulted("nivel", r.nivel);
    f.defaulted("children", r.children);
    f.defaulted("parents", r.parents);
}

void describe(Fields& f, FolderRootWrapper& r) {
    f.name("FolderRootWrapper");
    f.field("data", r.data);
}

// For {"data": {"id": "x"}} the caller gets "missing field `id`" from the bare attempt, not the
// type error inside `data`. An empty `data` list also falls through to that attempt, which keeps
// front() off an empty vector.
std::expected<CreatedFolder, std::string> read_folder_create_answer(std::string_view body) {
    auto doc = Doc::parse(body);
    if (!doc) return std::unexpected(parse_error_text(doc.error(), body));
    if (auto first = read_doc<FolderCreateResponse>(*doc)) return std::move(first->data);
    if (auto list = read_doc<FolderCreateListResponse>(*doc); list && !list->data.empty()) {
        return std::move(list->data.front());
    }
    auto bare = read_doc<CreatedFolder>(*doc);
    if (!bare) return std::unexpected(parse_error_text(bare.error(), body));
    return bare;
}

namespace {

const Node* member(const Doc& doc, const Node& object, std::string_view key) {
    if (object.kind != json::Kind::Object) return nullptr;
    const Node* found = nullptr;  // a repeated key counts by its last value
    for (const Node* m = doc.begin(object); m != doc.end(object); ++m) {
        if (m->key == key) found = m;
    }
    return found;
}

// Looks at which keys are present, not at their values: {"data": {"is_subscribed": true}} counts
// as a refusal, and adding `children` makes it a tree again. If `data` exists, the root's own keys
// are ignored.
bool is_subscription_refusal(const Doc& doc) {
    if (doc.trailing() != Doc::npos) return false;  // no free JSON value
    const Node* inspected = &doc.root();
    if (const Node* data = member(doc, doc.root(), "data")) inspected = data;
    if (inspected->kind != json::Kind::Object) return false;
    bool subscription =
        member(doc, *inspected, "is_subscribed") || member(doc, *inspected, "subscription_status");
    bool tree = member(doc, *inspected, "children") || member(doc, *inspected, "parents");
    return subscription && !tree;
}

}  // namespace

std::expected<std::vector<FolderPath>, std::string> read_folder_tree_answer(std::string_view body) {
    auto doc = Doc::parse(body);
    if (!doc) return std::unexpected(parse_error_text(doc.error(), body));
    if (auto wrapped = read_doc<FolderRootWrapper>(*doc)) return std::move(wrapped->data.children);
    // Must come before the bare read: a refusal that also held `id` and `nome` would pass there as
    // a folder without children, because both lists are defaulted.
    if (is_subscription_refusal(*doc)) return std::unexpected(std::string("AccessDenied"));
    auto bare = read_doc<FolderRootResponse>(*doc);
    if (!bare) return std::unexpected(parse_error_text(bare.error(), body));
    return std::move(bare->children);
}

}  // namespace orvane::records
