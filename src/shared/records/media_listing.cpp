/*
 * Turns one answer of a media listing service into typed records. A text body is parsed, checked
 * for trailing characters and rebuilt as a plain tree; from there it takes the same path as an
 * already parsed answer, where the page object is located, its data array read element by element
 * and its meta read last. The describe overloads tie JSON keys to record members, and the
 * templates in the unnamed namespace do the work for each item type behind the thin public
 * functions.
 */
#include "shared/records/media_listing.hpp"

#include <nlohmann/json.hpp>

#include "shared/records/reader.hpp"

namespace orvane::records {

// The JSON key is a C++ keyword, so the member has to carry a different name from the key.
void describe(Fields& f, MoneyResource& r) {
    f.name("MoneyResource");
    f.defaulted("default", r.default_value);
}

void describe(Fields& f, PhotoApiItem& r) {
    f.name("PhotoApiItem");
    f.defaulted("id", r.id);
    f.defaulted("nome", r.nome);
    f.defaulted("mini_url", r.mini_url);
    f.defaulted("med_url", r.med_url);
    f.defaulted("arquivo_url", r.arquivo_url);
    f.defaulted("preco", r.preco);
    f.defaulted("capa_album", r.capa_album);
    f.defaulted("id_pasta", r.id_pasta);
    f.defaulted("created_at", r.created_at);
    f.defaulted("updated_at", r.updated_at);
}

void describe(Fields& f, VideoApiItem& r) {
    f.name("VideoApiItem");
    f.defaulted("id", r.id);
    f.defaulted("nome", r.nome);
    f.defaulted("arquivo_url", r.arquivo_url);
    f.defaulted("thumbnail_url", r.thumbnail_url);
    f.defaulted("preco", r.preco);
    f.defaulted("duracao", r.duracao);
    f.defaulted("tamanho", r.tamanho);
    f.defaulted("id_pasta", r.id_pasta);
    f.defaulted("processing", r.processing);
    f.defaulted("created_at", r.created_at);
    f.defaulted("updated_at", r.updated_at);
}

void describe(Fields& f, MediaItem& r) {
    f.name("MediaItem");
    // Both spellings fill the same member, so callers need not know which one an answer used.
    f.field({"nome", "nome_arquivo"}, r.nome);
}

void describe(Fields& f, PaginationMeta& r) {
    f.name("PaginationMeta");
    f.defaulted("last_page", r.last_page);
    f.defaulted("total", r.total);
}

namespace {

template <class Item>
std::vector<Item> read_items(const Doc& doc, const Node& data) {
    std::vector<Item> items;
    items.reserve(data.size);
    for (const Node* e = doc.begin(data); e != doc.end(data); ++e) {
        // An element that fails to read is skipped, so three elements with one unreadable give two
        // items, and an item's index may differ from its index in the array.
        if (auto item = read_node<Item>(doc, *e)) items.push_back(std::move(*item));
    }
    return items;
}

// Gives nullptr both for a missing key and for a node that is not an object, so callers can chain
// lookups without checking the kind first. The result points into doc and must not outlive it.
const Node* member(const Doc& doc, const Node& object, std::string_view key) {
    if (object.kind != json::Kind::Object) return nullptr;
    for (const Node* m = doc.begin(object); m != doc.end(object); ++m) {
        if (m->key == key) return m;
    }
    return nullptr;
}

template <class Item>
std::expected<MediaPage<Item>, std::string> read_page(const nlohmann::json& answer) {
    Doc doc = Doc::from_value(answer);
    const Node& top = doc.root();
    const Node* page = &top;
    // Two layouts are accepted. With success true the page sits one level down, as in
    // {"success":true,"data":{"data":[],"meta":{}}}; otherwise the top object is itself the page.
    // The string "true" does not count as success. For {"success":true,"data":[]} the first check
    // passes, but the array has no members, so the second failure is returned.
    if (const Node* success = member(doc, top, "success");
        success && success->kind == json::Kind::Bool && success->boolean) {
        page = member(doc, top, "data");
        if (!page)
            return std::unexpected(std::string("Estrutura de resposta inválida: falta 'data'"));
    }
    const Node* data = member(doc, *page, "data");
    if (!data || data->kind != json::Kind::Array) {
        return std::unexpected(std::string("Estrutura de resposta inválida: falta 'data' array"));
    }
    MediaPage<Item> out;
    out.items = read_items<Item>(doc, *data);
    if (const Node* meta = member(doc, *page, "meta")) {
        if (auto m = read_node<PaginationMeta>(doc, *meta)) out.meta = *m;
    }
    return out;
}

// The page is read as a parsed tree: a repeated key keeps its last value, as a parsed tree has it.
template <class Item>
std::expected<MediaPage<Item>, std::string> read_page_text(std::string_view body) {
    auto doc = Doc::parse(body);
    if (!doc) return std::unexpected("Parse JSON: " + doc.error());
    if (doc->trailing() != Doc::npos) {
        // The offset counts from 0 while the suffix wants consumed bytes, hence the added 1: in
        // "{} x" the stray byte is at offset 3 and 4 is passed.
        return std::unexpected("Parse JSON: trailing characters" +
                               doc->position_suffix(doc->trailing() + 1));
    }
    // The temporary tree lives until the full expression ends, which covers the string views taken
    // inside read_page; the returned items hold their own strings.
    return read_page<Item>(json::to_json(*doc, doc->root()));
}

template <class Item>
std::vector<Item> read_items_value(const nlohmann::json& data) {
    Doc doc = Doc::from_value(data);
    // Anything but an array gives an empty list, with no failure reported, unlike read_page.
    if (doc.root().kind != json::Kind::Array) return {};
    return read_items<Item>(doc, doc.root());
}

}  // namespace

std::expected<MediaPage<PhotoApiItem>, std::string> read_photo_page(std::string_view body) {
    return read_page_text<PhotoApiItem>(body);
}
std::expected<MediaPage<VideoApiItem>, std::string> read_video_page(std::string_view body) {
    return read_page_text<VideoApiItem>(body);
}
std::expected<MediaPage<MediaItem>, std::string> read_media_name_page(std::string_view body) {
    return read_page_text<MediaItem>(body);
}
std::expected<MediaPage<PhotoApiItem>, std::string> read_photo_page_value(
    const nlohmann::json& answer) {
    return read_page<PhotoApiItem>(answer);
}
std::expected<MediaPage<VideoApiItem>, std::string> read_video_page_value(
    const nlohmann::json& answer) {
    return read_page<VideoApiItem>(answer);
}
std::expected<MediaPage<MediaItem>, std::string> read_media_name_page_value(
    const nlohmann::json& answer) {
    return read_page<MediaItem>(answer);
}
std::vector<PhotoApiItem> read_photo_items(const nlohmann::json& data) {
    return read_items_value<PhotoApiItem>(data);
}
std::vector<VideoApiItem> read_video_items(const nlohmann::json& data) {
    return read_items_value<VideoApiItem>(data);
}
std::vector<MediaItem> read_media_items(const nlohmann::json& data) {
    return read_items_value<MediaItem>(data);
}

}  // namespace orvane::records
