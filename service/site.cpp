/*
 * Renders one fixed HTML frame around a title and paragraphs: html_page escapes each text before
 * joining it in, and html_escape leaves the work to markup_escape, which the store also uses for
 * its XML.
 */
#include "site.hpp"

#include "store.hpp"

namespace orvane::service {

std::string html_escape(std::string_view text) { return markup_escape(text, "&#39;"); }

HttpResponse html_page(int status, const PlainPage& page) {
    // Escaped once and used twice, in the tab's title and in the heading.
    const std::string title = html_escape(page.title);
    std::string body =
        "<!doctype html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n<title>" +
        title +
        "</title>\n<style>body{font-family:sans-serif;max-width:40em;margin:3em auto;padding:0 1em;"
        "color:#222}small{color:#666}</style>\n</head>\n<body>\n<h1>" +
        title + "</h1>\n";
    for (const auto& line : page.lines) body += "<p>" + html_escape(line) + "</p>\n";
    body +=
        "<p><small>Página do serviço de referência do Orvane Uploader (demonstração): nada aqui "
        "vem do site nem do painel de produção.</small></p>\n</body>\n</html>\n";
    HttpResponse r;
    r.status = status;
    r.set_header("Content-Type", "text/html; charset=utf-8");
    r.set_header("Cache-Control", "no-store");
    r.set_header("Referrer-Policy", "no-referrer");
    r.set_header("X-Content-Type-Options", "nosniff");
    // Nothing may be loaded or run except inline styles, which the style block in the page's head
    // needs.
    r.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    r.body = std::move(body);
    return r;
}

}  // namespace orvane::service
