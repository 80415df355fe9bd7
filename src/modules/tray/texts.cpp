/*
 * Looks up a Portuguese text in a constant table and returns it in the current language,
 * optionally filling in named placeholders. The language code is the one piece of text state, kept
 * under a shared mutex so that many lookups can read it while a change waits for exclusive access.
 * A lookup copies the code first and then searches without the lock. A text that has no entry
 * comes back unchanged, so a lookup has no failure to report. The change counter is separate from
 * the stored code, and the tray poller compares it with the value it last saw.
 */
#include "modules/tray/texts.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>

namespace orvane::tray {
namespace {

// clang-format off
constexpr std::array<TextEntry, 36> kTable{{
    {"📁 Ver Fila (vazia)", "📁 View Queue (empty)", "📁 Ver cola (vacía)", "📁 Voir la file (vide)", "📁 Mostra coda (vuota)"},  // 1
    {"📁 {total} na fila ({pending} aguardando)", "📁 {total} in queue ({pending} waiting)", "📁 {total} en cola ({pending} en espera)", "📁 {total} en file ({pending} en attente)", "📁 {total} in coda ({pending} in attesa)"},  // 2
    {"📁 {total} na fila ({active} em andamento, {pending} aguardando)", "📁 {total} in queue ({active} uploading, {pending} waiting)", "📁 {total} en cola ({active} subiendo, {pending} en espera)", "📁 {total} en file ({active} en cours, {pending} en attente)", "📁 {total} in coda ({active} in corso, {pending} in attesa)"},  // 3
    {"⏸️ Pausar Uploads", "⏸️ Pause Uploads", "⏸️ Pausar subidas", "⏸️ Suspendre les envois", "⏸️ Sospendi upload"},  // 4
    {"▶️ Continuar Uploads", "▶️ Resume Uploads", "▶️ Reanudar subidas", "▶️ Reprendre les envois", "▶️ Riprendi upload"},  // 5
    {"🔼 Mostrar Janela", "🔼 Show Window", "🔼 Mostrar ventana", "🔼 Afficher la fenêtre", "🔼 Mostra finestra"},  // 6
    {"🔽 Esconder Janela", "🔽 Hide Window", "🔽 Ocultar ventana", "🔽 Masquer la fenêtre", "🔽 Nascondi finestra"},  // 7
    {"❌ Sair", "❌ Quit", "❌ Salir", "❌ Quitter", "❌ Esci"},  // 8
    {"⚙️ Workers: PAUSADO ({workers} disponíveis)", "⚙️ Workers: PAUSED ({workers} available)", "⚙️ Workers: PAUSADO ({workers} disponibles)", "⚙️ Workers : EN PAUSE ({workers} disponibles)", "⚙️ Worker: IN PAUSA ({workers} disponibili)"},  // 9
    {"⚙️ Workers: {active}/{workers} em uso (limitado: CPU/RAM alto)", "⚙️ Workers: {active}/{workers} in use (throttled: high CPU/RAM)", "⚙️ Workers: {active}/{workers} en uso (limitado: CPU/RAM alto)", "⚙️ Workers : {active}/{workers} actifs (limité : CPU/RAM élevés)", "⚙️ Worker: {active}/{workers} attivi (limitati: CPU/RAM elevati)"},  // 10
    {"⚙️ Workers: {active}/{workers} em uso (max por velocidade: {max})", "⚙️ Workers: {active}/{workers} in use (speed cap: {max})", "⚙️ Workers: {active}/{workers} en uso (máx por velocidad: {max})", "⚙️ Workers : {active}/{workers} actifs (max par vitesse : {max})", "⚙️ Worker: {active}/{workers} attivi (max per velocità: {max})"},  // 11
    {"⚙️ Workers: {active}/{workers} em uso", "⚙️ Workers: {active}/{workers} in use", "⚙️ Workers: {active}/{workers} en uso", "⚙️ Workers : {active}/{workers} actifs", "⚙️ Worker: {active}/{workers} attivi"},  // 12
    {"🚀 Velocidade: {mbps} MB/s", "🚀 Speed: {mbps} MB/s", "🚀 Velocidad: {mbps} MB/s", "🚀 Vitesse : {mbps} Mo/s", "🚀 Velocità: {mbps} MB/s"},  // 13
    {"🚀 Velocidade: calculando...", "🚀 Speed: calculating…", "🚀 Velocidad: calculando…", "🚀 Vitesse : calcul en cours…", "🚀 Velocità: calcolo in corso…"},  // 14
    {"📈 Taxa: {rate} arquivos/min", "📈 Rate: {rate} files/min", "📈 Ritmo: {rate} archivos/min", "📈 Cadence : {rate} fichiers/min", "📈 Ritmo: {rate} file/min"},  // 15
    {"📈 Taxa: calculando...", "📈 Rate: calculating…", "📈 Ritmo: calculando…", "📈 Cadence : calcul en cours…", "📈 Ritmo: calcolo in corso…"},  // 16
    {"✅ Sessão: {sent} arquivos ({bytes})", "✅ Session: {sent} files ({bytes})", "✅ Sesión: {sent} archivos ({bytes})", "✅ Session : {sent} fichiers ({bytes})", "✅ Sessione: {sent} file ({bytes})"},  // 17
    {"💻 Sistema: CPU {cpu}% | RAM {ram}%", "💻 System: CPU {cpu}% | RAM {ram}%", "💻 Sistema: CPU {cpu}% | RAM {ram}%", "💻 Système : CPU {cpu}% | RAM {ram}%", "💻 Sistema: CPU {cpu}% | RAM {ram}%"},  // 18
    {"{count} arquivo enviado{target_suffix}", "{count} file uploaded{target_suffix}", "{count} archivo enviado{target_suffix}", "{count} fichier envoyé{target_suffix}", "{count} file caricato{target_suffix}"},  // 19
    {"{count} arquivos enviados{target_suffix}", "{count} files uploaded{target_suffix}", "{count} archivos enviados{target_suffix}", "{count} fichiers envoyés{target_suffix}", "{count} file caricati{target_suffix}"},  // 20
    {"Enviando {count} arquivo{target_suffix}", "Uploading {count} file{target_suffix}", "Subiendo {count} archivo{target_suffix}", "Envoi de {count} fichier{target_suffix}", "Caricamento di {count} file{target_suffix}"},  // 21
    {"Enviando {count} arquivos{target_suffix}", "Uploading {count} files{target_suffix}", "Subiendo {count} archivos{target_suffix}", "Envoi de {count} fichiers{target_suffix}", "Caricamento di {count} file{target_suffix}"},  // 22
    {"{count} arquivo na fila{target_suffix}", "{count} file queued{target_suffix}", "{count} archivo en cola{target_suffix}", "{count} fichier en file{target_suffix}", "{count} file in coda{target_suffix}"},  // 23
    {"{count} arquivos na fila{target_suffix}", "{count} files queued{target_suffix}", "{count} archivos en cola{target_suffix}", "{count} fichiers en file{target_suffix}", "{count} file in coda{target_suffix}"},  // 24
    {"{count} arquivo detectado{target_suffix}", "{count} file detected{target_suffix}", "{count} archivo detectado{target_suffix}", "{count} fichier détecté{target_suffix}", "{count} file rilevato{target_suffix}"},  // 25
    {"{count} arquivos detectados{target_suffix}", "{count} files detected{target_suffix}", "{count} archivos detectados{target_suffix}", "{count} fichiers détectés{target_suffix}", "{count} file rilevati{target_suffix}"},  // 26
    {"{count} arquivo inválido{target_suffix}", "{count} invalid file{target_suffix}", "{count} archivo no válido{target_suffix}", "{count} fichier invalide{target_suffix}", "{count} file non valido{target_suffix}"},  // 27
    {"{count} arquivos inválidos{target_suffix}", "{count} invalid files{target_suffix}", "{count} archivos no válidos{target_suffix}", "{count} fichiers invalides{target_suffix}", "{count} file non validi{target_suffix}"},  // 28
    {"{count} duplicata ignorada{target_suffix}", "{count} duplicate ignored{target_suffix}", "{count} duplicado ignorado{target_suffix}", "{count} doublon ignoré{target_suffix}", "{count} duplicato ignorato{target_suffix}"},  // 29
    {"{count} duplicatas ignoradas{target_suffix}", "{count} duplicates ignored{target_suffix}", "{count} duplicados ignorados{target_suffix}", "{count} doublons ignorés{target_suffix}", "{count} duplicati ignorati{target_suffix}"},  // 30
    {"{count} erro{target_suffix}", "{count} error{target_suffix}", "{count} error{target_suffix}", "{count} erreur{target_suffix}", "{count} errore{target_suffix}"},  // 31
    {"{count} erros{target_suffix}", "{count} errors{target_suffix}", "{count} errores{target_suffix}", "{count} erreurs{target_suffix}", "{count} errori{target_suffix}"},  // 32
    {"{count} notificação{target_suffix}", "{count} notification{target_suffix}", "{count} notificación{target_suffix}", "{count} notification{target_suffix}", "{count} notifica{target_suffix}"},  // 33
    {"{count} notificações{target_suffix}", "{count} notifications{target_suffix}", "{count} notificaciones{target_suffix}", "{count} notifications{target_suffix}", "{count} notifiche{target_suffix}"},  // 34
    {" para {target}", " to {target}", " para {target}", " vers {target}", " per {target}"},  // 35
    {"{preview}... e mais {remaining}", "{preview}… and {remaining} more", "{preview}… y {remaining} más", "{preview}… et {remaining} de plus", "{preview}… e altri {remaining}"},  // 36
}};
// clang-format on

std::shared_mutex g_language_mutex;
// Holds one of the five known codes at all times: it starts as "pt", and set_tray_language, its
// one writer, replaces unknown codes before storing.
std::string g_language = "pt";  // guarded by g_language_mutex

// Chooses the column for a code. Whatever is not "en", "es" or "fr" gets the Italian text,
// including "pt", so the caller must rule out Portuguese and unknown codes first, as translate
// does. A new language needs a branch here as well as in translate and is_language_code.
std::string_view pick(const TextEntry& e, std::string_view code) {
    if (code == "en") return e.en;
    if (code == "es") return e.es;
    if (code == "fr") return e.fr;
    return e.it;
}

}  // namespace

// The table has static storage and its views point at string literals, so the span and its texts
// stay valid for the whole run. Indexes start at zero while the numbers beside the entries start
// at one: entry 13 is element 12.
std::span<const TextEntry> text_table() { return kTable; }

std::string tray_language() {
    std::shared_lock lock(g_language_mutex);
    // Returns a copy made under the lock, so a later language change cannot alter the string the
    // caller holds. Readers share the lock and do not block each other.
    return g_language;
}

bool is_language_code(std::string_view code) {
    // The comparison is exact and case-sensitive: "EN", "pt-BR" and an empty code are all refused.
    return code == "pt" || code == "en" || code == "es" || code == "fr" || code == "it";
}

bool set_tray_language(std::string_view code) {
    // An unknown code falls back to Portuguese before the comparison. With "en" stored, "de"
    // stores "pt" and answers true; a second "de" finds "pt" already there and answers false.
    const std::string_view stored = is_language_code(code) ? code : std::string_view("pt");
    // The comparison and the write share one exclusive lock, so of two threads setting the same
    // new code just one gets true.
    std::unique_lock lock(g_language_mutex);
    if (g_language == stored) return false;
    // Copies the characters, so the caller's view need not outlive the call.
    g_language.assign(stored);
    return true;
}

// Hands out a counter rather than a yes-or-no flag, so a reader compares it with its own
// remembered number and nobody has to reset it. Two changes between two ticks lead to one redraw,
// in the latest language. The static is created on first use, which the language makes
// thread-safe.
std::atomic<std::uint64_t>& tray_language_changes() {
    static std::atomic<std::uint64_t> changes{0};
    return changes;
}

std::string translate(std::string_view text) {
    // One copy serves the whole lookup, so the check and the chosen column agree even if the
    // language changes meanwhile.
    const std::string code = tray_language();
    if (code == "en" || code == "es" || code == "fr" || code == "it") {
        // A linear search over 36 entries, comparing lengths first to skip most of them cheaply.
        // The match is on exact bytes: a key that differs by a space, a dot or an emoji variant is
        // not found and is shown in Portuguese. Text changed in the table must therefore change at
        // its callers too.
        for (const auto& e : kTable)
            if (e.pt.size() == text.size() && e.pt == text) return std::string(pick(e, code));
    }
    return std::string(text);
}

// With English set, the key "📁 {total} na fila ({pending} aguardando)" first becomes "📁 {total} in
// queue ({pending} waiting)". The pair total = 12 gives "📁 12 in queue ({pending} waiting)", and
// pending = 3 gives "📁 12 in queue (3 waiting)". Names must match the placeholders in the table,
// which are the same in each language.
std::string translate_with_args(std::string_view key, std::span<const TextArg> args) {
    std::string t = translate(key);
    std::string placeholder;
    for (const auto& [name, value] : args) {
        placeholder.assign("{").append(name).append("}");
        std::string out;
        out.reserve(t.size());
        std::size_t from = 0;
        // Searches the old text and writes to a new one, replacing repeated placeholders too.
        // Inserted text is not searched again for the same name, so a value containing its own
        // placeholder cannot loop. Later pairs do search it, so the order of the pairs matters
        // when a value contains a later placeholder.
        for (std::size_t at; (at = t.find(placeholder, from)) != std::string::npos;
             from = at + placeholder.size())
            out.append(t, from, at - from).append(value);
        // Adds what follows the last match, or the whole text if there was none. A pair without a
        // placeholder thus changes nothing, and a placeholder without a pair stays visible.
        out.append(t, from);
        t = std::move(out);
    }
    return t;
}

std::string translate_with_args(std::string_view key, std::initializer_list<TextArg> args) {
    // The span borrows the list's elements, which live until the caller's expression ends; the
    // result owns its text, so nothing borrowed escapes.
    return translate_with_args(key, std::span<const TextArg>(args.begin(), args.size()));
}

}  // namespace orvane::tray
