// The records of the web service's media listing pages and the reading of one page answer.
// An unreadable item never fails a page: it is left out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvane::records {

class Fields;

struct MoneyResource {
    double default_value = 0.0;  // "default"
    bool operator==(const MoneyResource&) const = default;
};

struct PhotoApiItem {
    std::int64_t id = 0;
    std::string nome;
    std::string mini_url;
    std::string med_url;
    std::optional<std::string> arquivo_url;
    std::optional<MoneyResource> preco;
    bool capa_album = false;
    std::optional<std::int64_t> id_pasta;
    std::string created_at;
    std::string updated_at;
    bool operator==(const PhotoApiItem&) const = default;
};

struct VideoApiItem {
    std::int64_t id = 0;
    std::string nome;
    std::string arquivo_url;
    std::optional<std::string> thumbnail_url;
    std::optional<MoneyResource> preco;
    std::optional<std::int64_t> duracao;
    std::int64_t tamanho = 0;
    std::optional<std::int64_t> id_pasta;
    bool processing = false;
    std::string created_at;
    std::string updated_at;
    bool operator==(const VideoApiItem&) const = default;
};

struct MediaItem {
    std::string nome;  // also accepted as "nome_arquivo"
    bool operator==(const MediaItem&) const = default;
};

struct PaginationMeta {
    std::optional<std::int32_t> last_page;
    std::int32_t total = 0;
    bool operator==(const PaginationMeta&) const = default;
};

void describe(Fields& f, MoneyResource& r);
void describe(Fields& f, PhotoApiItem& r);
void describe(Fields& f, VideoApiItem& r);
void describe(Fields& f, MediaItem& r);
void describe(Fields& f, PaginationMeta& r);

template <class Item>
struct MediaPage {
    std::vector<Item> items;
    PaginationMeta meta;  // last page absent and total 0 when missing or unreadable
};

// One listing page from the answer body: "Parse JSON: {}" for a body that is no JSON,
// "Estrutura de resposta inválida: falta 'data'" for success true without data,
// "Estrutura de resposta inválida: falta 'data' array" when the page has no data array.
std::expected<MediaPage<PhotoApiItem>, std::string> read_photo_page(std::string_view body);
std::expected<MediaPage<VideoApiItem>, std::string> read_video_page(std::string_view body);
std::expected<MediaPage<MediaItem>, std::string> read_media_name_page(std::string_view body);

// The same from an already parsed answer.
std::expected<MediaPage<PhotoApiItem>, std::string> read_photo_page_value(
    const nlohmann::json& answer);
std::expected<MediaPage<VideoApiItem>, std::string> read_video_page_value(
    const nlohmann::json& answer);
std::expected<MediaPage<MediaItem>, std::string> read_media_name_page_value(
    const nlohmann::json& answer);

// The readable elements of a page's data array, in order; the others are dropped silently.
std::vector<PhotoApiItem> read_photo_items(const nlohmann::json& data);
std::vector<VideoApiItem> read_video_items(const nlohmann::json& data);
std::vector<MediaItem> read_media_items(const nlohmann::json& data);

}  // namespace orvane::records
