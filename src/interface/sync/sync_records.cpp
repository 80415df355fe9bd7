/*
 * Ties the store's sync records to their JSON form. The describe functions bind each JSON name to
 * a member through a non-const reference, so the code behind Fields can fill the record, and the
 * write_json functions send records out through a JsonWriter. PhotoSync and VideoSync have both
 * directions, and their two lists must stay in step: a member added to one only would be lost on
 * the other path. StatsSync has only a description here, while TargetMidia and TargetInfo are only
 * written.
 */
#include "interface/sync/sync_records.hpp"

#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::store {

// The record is taken by non-const reference because the fields are bound to its members, not
// copied. A field's name in quotes is part of the data format, so renaming a member must leave the
// string alone.
void describe(records::Fields& f, PhotoSync& r) {
    f.name("PhotoSync");
    f.field("id", r.id);
    f.field("nome", r.nome);
    f.field("mini_url", r.mini_url);
    f.field("med_url", r.med_url);
    f.field("arquivo_url", r.arquivo_url);
    f.field("preco_cents", r.preco_cents);
    f.field("capa_album", r.capa_album);
    f.field("id_pasta", r.id_pasta);
    f.field("created_at", r.created_at);
    f.field("updated_at", r.updated_at);
}

// Unlike a photo, a video has one thumbnail and carries duracao, tamanho and processing. Both
// kinds keep id_pasta.
void describe(records::Fields& f, VideoSync& r) {
    f.name("VideoSync");
    f.field("id", r.id);
    f.field("nome", r.nome);
    f.field("arquivo_url", r.arquivo_url);
    f.field("thumbnail_url", r.thumbnail_url);
    f.field("preco_cents", r.preco_cents);
    f.field("duracao", r.duracao);
    f.field("tamanho", r.tamanho);
    f.field("id_pasta", r.id_pasta);
    f.field("processing", r.processing);
    f.field("created_at", r.created_at);
    f.field("updated_at", r.updated_at);
}

// There is no matching write_json for this record here, so a new total needs a line only in this
// list.
void describe(records::Fields& f, StatsSync& r) {
    f.name("StatsSync");
    f.field("total_fotos", r.total_fotos);
    f.field("total_videos", r.total_videos);
    f.field("total_vendas", r.total_vendas);
    f.field("numero_fotos_vendidas", r.numero_fotos_vendidas);
    f.field("numero_videos_vendidos", r.numero_videos_vendidos);
    f.field("total_visitas", r.total_visitas);
    f.field("total_pastas_fotos", r.total_pastas_fotos);
    f.field("total_pastas_videos", r.total_pastas_videos);
    f.field("venda_total_cents", r.venda_total_cents);
    f.field("venda_total_geral_cents", r.venda_total_geral_cents);
    f.field("ticket_medio_cents", r.ticket_medio_cents);
    f.field("has_comissao", r.has_comissao);
}

// Members come out in the order of the calls, the same order describe uses. begin_object and
// end_object must stay paired, because the writer appends to text that may already be inside an
// array, as in the items of a page.
void write_json(records::JsonWriter& w, const PhotoSync& r) {
    w.begin_object();
    w.member("id", r.id);
    w.member("nome", r.nome);
    w.member("mini_url", r.mini_url);
    w.member("med_url", r.med_url);
    w.member("arquivo_url", r.arquivo_url);
    w.member("preco_cents", r.preco_cents);
    w.member("capa_album", r.capa_album);
    w.member("id_pasta", r.id_pasta);
    w.member("created_at", r.created_at);
    w.member("updated_at", r.updated_at);
    w.end_object();
}

// Keep this list equal to the one in describe for VideoSync; nothing in the compiler checks that
// the two agree.
void write_json(records::JsonWriter& w, const VideoSync& r) {
    w.begin_object();
    w.member("id", r.id);
    w.member("nome", r.nome);
    w.member("arquivo_url", r.arquivo_url);
    w.member("thumbnail_url", r.thumbnail_url);
    w.member("preco_cents", r.preco_cents);
    w.member("duracao", r.duracao);
    w.member("tamanho", r.tamanho);
    w.member("id_pasta", r.id_pasta);
    w.member("processing", r.processing);
    w.member("created_at", r.created_at);
    w.member("updated_at", r.updated_at);
    w.end_object();
}

// These are the rows answered by the cached media list.
void write_json(records::JsonWriter& w, const TargetMidia& r) {
    w.begin_object();
    w.member("target_id", r.target_id);
    w.member("file_name", r.file_name);
    w.member("file_size", r.file_size);
    w.member("folder_id", r.folder_id);
    w.member("media_type", r.media_type);
    w.member("synced_at", r.synced_at);
    w.end_object();
}

void write_json(records::JsonWriter& w, const TargetInfo& r) {
    w.begin_object();
    w.member("id", r.id);
    w.member("type", r.type);
    w.member("name", r.name);
    w.member("slug", r.slug);
    w.end_object();
}

}  // namespace orvane::store
