/*
 * Feeds JSON bodies to the two folder answer readers and compares each outcome with one flat
 * string. A success is written out field by field, with `-` for an absent number, and a failure is
 * taken as its error text, so one table column serves both outcomes. The cases cover answers with
 * and without a `data` envelope, Portuguese and English member names, and records given as
 * positional lists.
 */
#include "shared/records/remote_folders.hpp"

#include <gtest/gtest.h>

#include "shared/records/reader.hpp"

namespace orvane::records {
namespace {

TEST(RemoteFolders, CreationAnswerForms) {
    struct Case {
        const char* body;
        std::string expected;  // "id/nome/parent" or the failure text
    };
    auto parse_error = [](const char* reader, const char* body) {
        return std::string("JSON parse error: ") + reader + ". Resposta: " + body;
    };
    // A `data` list yields its first folder, so ids 6 and 7 give `6/y/-`, while an empty list or a
    // null `data` ends as a missing `id`. The column is then the length of the body: `{"data":
    // []}` has 12 characters. `success: false` does not make the answer a failure.
    const Case cases[] = {
        {R"({"success": false, "data": {"id": 5, "nome": "x"}})", "5/x/-"},
        {R"({"data": {"id": 5, "nome": "x", "id_pai": 2}})", "5/x/2"},
        {R"({"data": [{"id": 6, "nome": "y"}, {"id": 7, "nome": "z"}]})", "6/y/-"},
        {R"({"id": 8, "nome": "w", "id_pai": null})", "8/w/-"},
        {R"({"data": []})",
         parse_error("missing field `id` at line 1 column 12", R"({"data": []})")},
        {R"({"data": null})",
         parse_error("missing field `id` at line 1 column 14", R"({"data": null})")},
        {R"([9, "v"])", "9/v/-"},
        {"", parse_error("EOF while parsing a value at line 1 column 0", "")},
    };
    for (const auto& c : cases) {
        auto r = read_folder_create_answer(c.body);
        std::string got = r ? std::to_string(r->id) + "/" + r->nome + "/" +
                                  (r->id_pai ? std::to_string(*r->id_pai) : "-")
                            : r.error();
        EXPECT_EQ(got, c.expected) << c.body;
    }
}

TEST(RemoteFolders, TreeAnswerForms) {
    struct Case {
        const char* body;
        std::string expected;  // children as "id:name:path:parent;" or the failure text
    };
    auto parse_error = [](const char* reader, const char* body) {
        return std::string("JSON parse error: ") + reader + ". Resposta: " + body;
    };
    // The root folder and `parents` leave no trace in the result. A subscription member gives
    // AccessDenied when no `children` stand beside it; with them, the body fails on its missing
    // `id`. `name`/`nome` and `parent_id`/`id_pai` are one field each, so giving both is a
    // duplicate, reported under the English name at the end of the second key: column 49 for
    // `nome`. A list child needs its four items, with null for no parent.
    const Case cases[] = {
        {R"({"data":{"id":1,"nome":"r","children":[{"id":2,"name":"a","path":"/a","parent_id":1},)"
         R"({"nome":"b","id_pai":2}],"parents":[{"x":1},3]}})",
         "2:a:/a:1;-:b::2;"},
        {R"({"id":1,"nome":"r","children":[{"nome":"a"}]})", "-:a::-;"},
        {R"({"id":1,"nome":"r"})", ""},
        {R"({"data":{"is_subscribed":false}})", "AccessDenied"},
        {R"({"subscription_status":"expired"})", "AccessDenied"},
        {R"({"data":{"subscription_status":"x","children":[]}})",
         parse_error("missing field `id` at line 1 column 50",
                     R"({"data":{"subscription_status":"x","children":[]}})")},
        {R"({"data":{"id":1,"nome":"r","children":[{"id":2}]}})",
         parse_error("missing field `id` at line 1 column 50",
                     R"({"data":{"id":1,"nome":"r","children":[{"id":2}]}})")},
        {R"({"id":1,"nome":"r","children":[{"name":"a","nome":"b"}]})",
         parse_error("duplicate field `name` at line 1 column 49",
                     R"({"id":1,"nome":"r","children":[{"name":"a","nome":"b"}]})")},
        {R"({"id":1,"nome":"r","children":[{"name":"a","parent_id":1,"id_pai":2}]})",
         parse_error("duplicate field `parent_id` at line 1 column 65",
                     R"({"id":1,"nome":"r","children":[{"name":"a","parent_id":1,"id_pai":2}]})")},
        {R"({"id":1,"nome":"r","children":null})",
         parse_error("invalid type: null, expected a sequence at line 1 column 34",
                     R"({"id":1,"nome":"r","children":null})")},
        {R"({"id":1,"nome":"r","children":[[1,"a"]]})",
         parse_error(
             "invalid length 3, expected struct FolderPath with 4 elements at line 1 column 38",
             R"({"id":1,"nome":"r","children":[[1,"a"]]})")},
        {R"({"id":1,"nome":"r","children":[[1,"a","/a",null]]})", "1:a:/a:-;"},
    };
    for (const auto& c : cases) {
        auto r = read_folder_tree_answer(c.body);
        std::string got;
        if (r) {
            for (const auto& f : *r) {
                // An absent path is an empty string while an absent id or parent shows as `-`,
                // hence `-:b::2;` for a child with just `nome` and `id_pai`.
                got += (f.id ? std::to_string(*f.id) : "-") + ":" + f.name + ":" + f.path + ":" +
                       (f.parent_id ? std::to_string(*f.parent_id) : "-") + ";";
            }
        } else {
            got = r.error();
        }
        EXPECT_EQ(got, c.expected) << c.body;
    }
}

}  // namespace
}  // namespace orvane::records
