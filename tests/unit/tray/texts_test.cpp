/*
 * Checks the tray's translation table and the functions that use it. The Portuguese text is itself
 * the key: translate looks it up in the current language and returns its input when there is no
 * match, and translate_with_args then fills in the placeholders. The language is process-wide, so
 * the fixture returns it to Portuguese.
 */
#include "modules/tray/texts.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace orvane::tray {
namespace {

class TextsTest : public ::testing::Test {
  protected:
    void TearDown() override { set_tray_language("pt"); }
};

// A multiset, so a placeholder used twice in the key must appear twice in a translation, while the
// order may differ. The local string keeps the text alive for the iterators.
std::multiset<std::string> placeholders(std::string_view text) {
    std::multiset<std::string> out;
    static const std::regex re(R"(\{[a-z_]+\})");
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

TEST_F(TextsTest, EveryLanguageCarriesTheKeysPlaceholdersAndEllipsisRule) {
    const auto table = text_table();
    ASSERT_EQ(table.size(), 36u);
    std::set<std::string_view> keys;
    for (const auto& e : table) {
        EXPECT_TRUE(keys.insert(e.pt).second) << "duplicate key " << e.pt;
        const auto expected = placeholders(e.pt);
        // Keys write three dots, but translations must use the single character "…" and never the
        // dots, even when the key has none.
        const bool dots = e.pt.find("...") != std::string_view::npos;
        for (std::string_view t : {e.en, e.es, e.fr, e.it}) {
            EXPECT_EQ(placeholders(t), expected) << e.pt << " / " << t;
            EXPECT_EQ(t.find("..."), std::string_view::npos) << t;
            if (dots) {
                EXPECT_NE(t.find("…"), std::string_view::npos) << t;
            }
        }
        // This text follows another directly, as in "erros{target_suffix}", so a translation
        // without its leading space would run the words together.
        if (e.pt == " para {target}") {
            for (std::string_view t : {e.en, e.es, e.fr, e.it}) EXPECT_EQ(t.front(), ' ');
        }
    }
}

TEST_F(TextsTest, TranslatesWholeKeysOnly) {
    struct Case {
        std::string_view lang, text, expected;
    };
    // Lookup is exact: a lower-case letter or a trailing space makes it another text, returned
    // unchanged. An unknown language such as "de" behaves like Portuguese.
    const Case cases[] = {
        {"pt", "❌ Sair", "❌ Sair"},
        {"it", "❌ Sair", "❌ Esci"},
        {"en", "❌ Sair", "❌ Quit"},
        {"en", "❌ sair", "❌ sair"},
        {"en", "❌ Sair ", "❌ Sair "},
        {"fr", "🚀 Velocidade: calculando...", "🚀 Vitesse : calcul en cours…"},
        {"es", "💻 Sistema: CPU {cpu}% | RAM {ram}%", "💻 Sistema: CPU {cpu}% | RAM {ram}%"},
        {"de", "❌ Sair", "❌ Sair"},
        {"en", "texto que não está na tabela", "texto que não está na tabela"},
    };
    for (const auto& c : cases) {
        set_tray_language(c.lang);
        EXPECT_EQ(translate(c.text), c.expected) << c.lang << " " << c.text;
    }
}

TEST_F(TextsTest, FillsPlaceholdersPairByPair) {
    set_tray_language("en");
    // The template is translated before it is filled; with the numbers already in it, it would no
    // longer match a key. A placeholder without a value stays as written.
    EXPECT_EQ(translate_with_args("📁 {total} na fila ({pending} aguardando)", {{"total", "12"}, {"pending", "3"}}),
              "📁 12 in queue (3 waiting)");
    EXPECT_EQ(translate_with_args("{count} erros{target_suffix}", {{"count", "2"}}), "2 errors{target_suffix}");
    EXPECT_EQ(translate_with_args("{a} e {a}", {{"a", "x"}}), "x e x");
    // A value holding a later placeholder is filled in as well.
    EXPECT_EQ(translate_with_args("{a}", {{"a", "{b}"}, {"b", "y"}}), "y");
    set_tray_language("pt");
    EXPECT_EQ(translate_with_args("📁 {total} na fila ({pending} aguardando)", {{"total", "12"}, {"pending", "3"}}),
              "📁 12 na fila (3 aguardando)");
}

TEST_F(TextsTest, UnknownCodesStoreThePortugueseDefault) {
    // The result tells whether the language changed, so setting "en" a second time gives false.
    EXPECT_TRUE(set_tray_language("en"));
    EXPECT_FALSE(set_tray_language("en"));
    for (std::string_view code : {"EN", "en-US", "", "de"}) {
        // Setting "fr" first proves that "pt" comes from the rejected code and is not left over.
        // Codes must match exactly, so "EN" and "en-US" are unknown.
        set_tray_language("fr");
        set_tray_language(code);
        EXPECT_EQ(tray_language(), "pt") << code;
    }
}

}  // namespace
}  // namespace orvane::tray
