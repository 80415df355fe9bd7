// The web service's answers about remote folders: a created folder, and a target's folder tree
// as seen from its root.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::records {

class Fields;

struct CreatedFolder {
    std::int64_t id = 0;
    std::string nome;
    std::optional<std::int64_t> id_pai;
    bool operator==(const CreatedFolder&) const = default;
};

struct FolderCreateResponse {
    std::optional<bool> success;
    CreatedFolder data;
};

struct FolderCreateListResponse {
    std::vector<CreatedFolder> data;
};

struct FolderPath {
    std::optional<std::int64_t> id;
    std::string name;  // also accepted as "nome"
    std::string path;
    std::optional<std::int64_t> parent_id;  // also accepted as "id_pai"
    bool operator==(const FolderPath&) const = default;
};

struct FolderRootResponse {
    std::int64_t id = 0;
    std::string nome;
    std::optional<std::string> data_cadastro;
    std::optional<std::int64_t> nivel;
    std::vector<FolderPath> children;
    std::vector<nlohmann::ordered_json> parents;
};

struct FolderRootWrapper {
    FolderRootResponse data;
};

void describe(Fields& f, CreatedFolder& r);
void describe(Fields& f, FolderCreateResponse& r);
void describe(Fields& f, FolderCreateListResponse& r);
void describe(Fields& f, FolderPath& r);
void describe(Fields& f, FolderRootResponse& r);
void describe(Fields& f, FolderRootWrapper& r);

// {"data": folder}, then {"data": [folder, ...]}, then the bare folder.
std::expected<CreatedFolder, std::string> read_folder_create_answer(std::string_view body);
// {"data": tree}, then the subscription refusal "AccessDenied", then the bare tree; the root's
// children.
std::expected<std::vector<FolderPath>, std::string> read_folder_tree_answer(std::string_view body);

}  // namespace orvane::records
