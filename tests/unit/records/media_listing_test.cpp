/*
 * Checks how photo, video and media-name listings are read from JSON, first as bare item arrays
 * and then as whole page answers. The list readers drop an element they cannot read and keep its
 * neighbours, so the expectations count survivors. The reason for a refusal becomes visible when
 * one record goes through read, or when the page itself is unusable. The page readers apply the
 * same dropping and add the paging numbers.
 */
#include "shared/records/media_listing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/records/reader.hpp"

namespace orvane::records {
namespace {

using nlohmann::json;

TEST(MediaListing, PhotoItemsKeepTheReadableOnes) {
    struct Case {
        json item;
        std::optional<PhotoApiItem> expected;  // nullopt: left out
    };
    PhotoApiItem defaults;
    // Copies the defaults and lets the lambda change the copy, so each expected item states just
    // the fields its JSON should affect and the shared defaults stay untouched.
    auto with = [&](auto change) {
        PhotoApiItem p = defaults;
        change(p);
        return p;
    };
    // Null and absent differ by field: a null arquivo_url or preco reads as the default, while a
    // null nome drops the item. An empty preco object is not null and gives a price of 0.0.
    // Integers are strict, so 5.0 is refused for id. In array form a short array is filled with
    // defaults, but the eleven-element one is refused.
    const Case cases[] = {
        {json::object(), defaults},
        {{{"id", 5}, {"nome", "a.jpg"}}, with([](PhotoApiItem& p) {
             p.id = 5;
             p.nome = "a.jpg";
         })},
        {{{"id", "5"}}, std::nullopt},
        {{{"id", 5.0}}, std::nullopt},
        {{{"arquivo_url", nullptr}}, defaults},
        {{{"preco", nullptr}}, defaults},
        {{{"preco", json::object()}}, with([](PhotoApiItem& p) { p.preco = MoneyResource{0.0}; })},
        {{{"preco", {{"default", 12}, {"moeda", "BRL"}}}},
         with([](PhotoApiItem& p) { p.preco = MoneyResource{12.0}; })},
        {{{"preco", {{"default", 1.5}}}},
         with([](PhotoApiItem& p) { p.preco = MoneyResource{1.5}; })},
        {{{"preco", 12}}, std::nullopt},
        {{{"preco", {{"default", "12"}}}}, std::nullopt},
        {{{"capa_album", 1}}, std::nullopt},
        {{{"capa_album", "true"}}, std::nullopt},
        {{{"capa_album", true}}, with([](PhotoApiItem& p) { p.capa_album = true; })},
        {{{"nome", nullptr}}, std::nullopt},
        {{{"id_pasta", nullptr}}, defaults},
        {{{"id_pasta", 3}}, with([](PhotoApiItem& p) { p.id_pasta = 3; })},
        {json::array({7, "b.jpg"}), with([](PhotoApiItem& p) {
             p.id = 7;
             p.nome = "b.jpg";
         })},
        {json::array(), defaults},
        {json::array({1, "", "", "", nullptr, nullptr, false, nullptr, "", "", "extra"}),
         std::nullopt},
        {"texto", std::nullopt},
        {nullptr, std::nullopt},
    };
    json data = json::array();
    std::vector<PhotoApiItem> expected;
    for (const auto& c : cases) {
        // Each item is first read alone, so a failure names the item that caused it. json::array
        // keeps the wrapping explicit even when the item is itself an array.
        auto one = read_photo_items(json::array({c.item}));
        // This must be a fatal assertion, because one[0] below would index an empty vector if the
        // item had been dropped.
        ASSERT_EQ(one.size(), c.expected ? 1u : 0u) << c.item.dump();
        if (c.expected) {
            EXPECT_EQ(one[0], *c.expected) << c.item.dump();
        }
        data.push_back(c.item);
        if (c.expected) expected.push_back(*c.expected);
    }
    // All at once: order kept, bad ones dropped.
    EXPECT_EQ(read_photo_items(data), expected);
}

TEST(MediaListing, VideoItemsDifferFromPhotos) {
    struct Case {
        json item;
        bool readable;
    };
    // A null arquivo_url is refused here although photos accept it. The tamanho value is 2^63, one
    // above the largest signed 64-bit integer, so it is refused instead of wrapping to a negative
    // number.
    const Case cases[] = {
        {{{"arquivo_url", nullptr}}, false}, {{{"arquivo_url", "https://v"}}, true},
        {{{"duracao", 1.5}}, false},         {{{"duracao", nullptr}}, true},
        {{{"processing", 0}}, false},        {{{"tamanho", 9223372036854775808ULL}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_video_items(json::array({c.item})).size(), c.readable ? 1u : 0u)
            << c.item.dump();
    }
    auto v = read_video_items(json::array({json{{"id", 3}, {"duracao", 12}}}));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].tamanho, 0);
    EXPECT_EQ(v[0].duracao, 12);
}

TEST(MediaListing, MediaNamesTakeEitherKeyButNotBoth) {
    // Six elements leave three: the item with both keys, the empty object and the empty array are
    // dropped. The one-element array supplies the name by position.
    json data = json::array({json{{"nome", "a"}}, json{{"nome_arquivo", "b"}},
                             json{{"nome", "c"}, {"nome_arquivo", "d"}}, json::object(),
                             json::array({"e"}), json::array()});
    auto items = read_media_items(data);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].nome, "a");
    EXPECT_EQ(items[1].nome, "b");
    EXPECT_EQ(items[2].nome, "e");
    // Reads the rejected shapes directly, since the list reader drops them without reporting why.
    // The error says nome even though the second key was nome_arquivo.
    auto both = read<MediaItem>(json{{"nome", "c"}, {"nome_arquivo", "d"}});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), "duplicate field `nome`");
    auto none = read<MediaItem>(json::array());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "invalid length 0, expected struct MediaItem with 1 element");
}

TEST(MediaListing, PageAnswerShapes) {
    struct Case {
        const char* body;
        std::string expected;  // "n items, last L, total T" or the failure text
    };
    // The success value does not decide the outcome: false or a string still reads when a data
    // array is present. The array may sit at the top or one level down beside its meta. When no
    // item survives, meta is ignored, so a total of 3000000000 reads as 0 and a meta of the wrong
    // type does no harm. Of two data keys the later one counts.
    const Case cases[] = {
        {R"({"success":true,"data":{"data":[{"id":1},{"id":"x"}],"meta":{"last_page":3,"total":40}}})",
         "1 items, last 3, total 40"},
        {R"({"data":[{"id":1},{"id":2}],"meta":{"last_page":null,"total":40}})",
         "2 items, last -, total 40"},
        {R"({"data":[],"meta":{"last_page":3,"total":3000000000}})", "0 items, last -, total 0"},
        {R"({"data":[{"id":"x"}],"meta":"nada"})", "0 items, last -, total 0"},
        {R"({"data":[{"id":1}]})", "1 items, last -, total 0"},
        {R"({"success":false,"data":[{"id":1}]})", "1 items, last -, total 0"},
        {R"({"success":"true","data":[{"id":1}]})", "1 items, last -, total 0"},
        {R"({"success":false,"message":"x"})",
         "Estrutura de resposta inválida: falta 'data' array"},
        {R"({"success":true})", "Estrutura de resposta inválida: falta 'data'"},
        {R"({"success":true,"data":{"data":{}}})",
         "Estrutura de resposta inválida: falta 'data' array"},
        {R"([1,2])", "Estrutura de resposta inválida: falta 'data' array"},
        {R"({"data":[{"id":1}],"data":[{"id":1},{"id":2}]})", "2 items, last -, total 0"},
        {"<html>", "Parse JSON: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = read_photo_page(c.body);
        // Folds success and failure into one string so a single comparison covers both; a dash
        // stands for an absent last_page.
        std::string got = r ? std::to_string(r->items.size()) + " items, last " +
                                  (r->meta.last_page ? std::to_string(*r->meta.last_page) : "-") +
                                  ", total " + std::to_string(r->meta.total)
                            : r.error();
        EXPECT_EQ(got, c.expected) << c.body;
    }
    // The empty object has neither name key and is dropped, which leaves two of the three.
    auto names = read_media_name_page(R"({"data":[{"nome":"a.jpg"},{"nome_arquivo":"b.mp4"},{}]})");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->items.size(), 2u);
}

}  // namespace
}  // namespace orvane::records
