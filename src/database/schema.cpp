/*
 * Holds the SQLite schema as named batches of SQL and applies them in list order. create_schema
 * runs the whole list, then adds the queue index and the monitoring totals, while run_schema_batch
 * runs one batch by its name. The batches use IF NOT EXISTS throughout, so a second run keeps what
 * exists, and a changed column or CHECK here doesn't reach a table that was already created. The
 * first error in a batch or in the queue index stops the pass and is returned as text. No
 * transaction is opened here.
 */
#include "database/schema.hpp"

#include <fmt/format.h>

#include <array>

#include "database/monitor_counts.hpp"
#include "database/schema_integrity.hpp"
#include "database/sqlite.hpp"
#include "shared/log.hpp"

namespace orvane::db {

namespace {

constexpr std::string_view kLogTarget = "app::database::schema";

// Most other tables point at this one. Deleting a row cascades to its media, monitorings, uploads
// and metrics, while logs and notifications stay with target_id set to NULL. SQLite applies these
// rules when foreign keys are switched on for the connection. The id is unique by itself, so the
// index on (type, id) serves lookups by type more than uniqueness.
constexpr std::string_view kTargets = R"sql(
CREATE TABLE IF NOT EXISTS targets (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL CHECK (type IN ('album', 'evento')),
    name TEXT NOT NULL,
    slug TEXT,
    collection_id TEXT,
    deleted_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_targets_type_remote ON targets (type, id);
)sql";

// The key includes the folder, so one file name may appear in several folders of a target but once
// in each. folder_id is NOT NULL with default 0 because SQLite treats NULLs in a key as distinct,
// which would let the same file in twice. media_type may be NULL: a CHECK whose result is NULL
// passes.
constexpr std::string_view kTargetMidias = R"sql(
CREATE TABLE IF NOT EXISTS target_midias (
    target_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    folder_id INTEGER NOT NULL DEFAULT 0,
    file_size INTEGER,
    remote_id INTEGER,
    media_type TEXT CHECK (media_type IN ('photo', 'video')),
    mini_url TEXT,
    med_url TEXT,
    arquivo_url TEXT,
    thumbnail_url TEXT,
    price_cents INTEGER DEFAULT 0,
    capa_album INTEGER DEFAULT 0,
    processing INTEGER DEFAULT 0,
    duration_seconds INTEGER,
    remote_created_at DATETIME,
    remote_updated_at DATETIME,
    synced_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (target_id, folder_id, file_name),
    FOREIGN KEY (target_id) REFERENCES targets(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_target_midias_target ON target_midias (target_id);
CREATE INDEX IF NOT EXISTS idx_target_midias_remote_id ON target_midias (remote_id);
CREATE INDEX IF NOT EXISTS idx_target_midias_name ON target_midias (file_name);
CREATE INDEX IF NOT EXISTS idx_target_midias_synced ON target_midias (synced_at);
CREATE INDEX IF NOT EXISTS idx_target_midias_media_type ON target_midias (media_type);
CREATE INDEX IF NOT EXISTS idx_target_midias_target_media ON target_midias (target_id, media_type);
CREATE INDEX IF NOT EXISTS idx_target_midias_target_file_name ON target_midias (target_id, file_name);
)sql";

// A file is identified by its directory and name together; full_path is indexed but not unique, so
// writers must keep it in line with the other two. AUTOINCREMENT keeps the id of a deleted file
// from being used again. Deleting a file also deletes its monitoring_files and uploads rows, while
// logs keep theirs with file_id set to NULL.
constexpr std::string_view kFiles = R"sql(
CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    directory_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    full_path TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    file_mime TEXT,
    file_extension TEXT,
    media_type TEXT CHECK (media_type IN ('photo', 'video', 'other')),
    checksum TEXT,
    discovered_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT unique_file_per_path UNIQUE (directory_path, file_name)
);
CREATE INDEX IF NOT EXISTS idx_files_full_path ON files (full_path);
CREATE INDEX IF NOT EXISTS idx_files_media_type ON files (media_type);
)sql";

// UNIQUE (target_id) allows one row per target, and a row with deleted_at set still takes that
// place. Monitoring the same target again therefore means updating the row or removing it first.
// Deleting a row removes its monitoring_files but leaves its uploads, with monitoring_id set to
// NULL.
constexpr std::string_view kMonitorings = R"sql(
CREATE TABLE IF NOT EXISTS monitorings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_id TEXT NOT NULL REFERENCES targets(id) ON DELETE CASCADE,
    root_path TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('active', 'paused', 'stopped')),
    include_subdirs INTEGER NOT NULL DEFAULT 1,
    last_scan_at DATETIME,
    last_error TEXT,
    access_bookmark_base64 TEXT,
    access_bookmark_stale INTEGER NOT NULL DEFAULT 0 CHECK (access_bookmark_stale IN (0, 1)),
    deleted_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT unique_monitoring_per_target UNIQUE (target_id)
);
CREATE INDEX IF NOT EXISTS idx_monitorings_status ON monitorings (status);
CREATE INDEX IF NOT EXISTS idx_monitorings_root_path ON monitorings (root_path);
)sql";

// Links files to targets. The key lets one file belong to several targets, but once to each, so
// its status can differ from target to target. monitoring_id may be NULL, for a link without a
// monitoring. A new status must be added to the CHECK, and existing databases need their own
// change for it, as the CREATE is skipped there.
constexpr std::string_view kMonitoringFiles = R"sql(
CREATE TABLE IF NOT EXISTS monitoring_files (
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    target_id TEXT NOT NULL REFERENCES targets(id) ON DELETE CASCADE,
    monitoring_id INTEGER REFERENCES monitorings(id) ON DELETE CASCADE,
    root_path TEXT NOT NULL,
    subfolder TEXT,
    status TEXT NOT NULL DEFAULT 'valid' CHECK (status IN ('valid', 'in_server', 'invalid_extension', 'system_file', 'hidden_file', 'duplicated', 'error', 'deleted')),
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (file_id, target_id)
);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_target ON monitoring_files (target_id);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_monitoring ON monitoring_files (monitoring_id);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_status ON monitoring_files (status);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_file_target ON monitoring_files (file_id, target_id);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_target_status ON monitoring_files (target_id, status);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_target_created ON monitoring_files (target_id, created_at);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_target_created_status ON monitoring_files (target_id, created_at, status);
)sql";

// Each upload has its own copy of the file's name, path and size, and file_id may be NULL. SQLite
// considers the partial indexes, those with a WHERE, when a query's own condition implies theirs,
// so a query for status 'failed' can use the failed ones. The two page-order indexes repeat the
// rank of the uploads page: preparing 0, done 2, the rest 1. Change the CASE in both places
// together, or the page has to sort its rows. The CHECKs reject a progress outside 0 to 100 and an
// unknown status.
constexpr std::string_view kUploads = R"sql(
CREATE TABLE IF NOT EXISTS uploads (
    id TEXT PRIMARY KEY,
    target_id TEXT NOT NULL REFERENCES targets(id) ON DELETE CASCADE,
    file_id INTEGER REFERENCES files(id) ON DELETE CASCADE,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    file_mime TEXT,
    file_extension TEXT,
    media_type TEXT CHECK (media_type IN ('photo', 'video', 'other')),
    checksum TEXT,
    folder_id INTEGER,
    folder_name TEXT,
    monitoring_id INTEGER REFERENCES monitorings(id) ON DELETE SET NULL,
    subfolder TEXT,
    remote_id INTEGER,
    status TEXT NOT NULL CHECK (status IN ('preparing', 'pending', 'uploading', 'retrying', 'done', 'failed', 'cancelled')),
    progress INTEGER NOT NULL DEFAULT 0 CHECK (progress >= 0 AND progress <= 100),
    retries INTEGER NOT NULL DEFAULT 0 CHECK (retries >= 0),
    error TEXT,
    retryable_error INTEGER NOT NULL DEFAULT 1 CHECK (retryable_error IN (0, 1)),
    discovered_at DATETIME,
    upload_started_at DATETIME,
    uploaded_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    storage_name TEXT,
    registration_sent INTEGER NOT NULL DEFAULT 0 CHECK (registration_sent IN (0, 1))
);
CREATE INDEX IF NOT EXISTS idx_uploads_status ON uploads (status);
CREATE INDEX IF NOT EXISTS idx_uploads_target ON uploads (target_id);
CREATE INDEX IF NOT EXISTS idx_uploads_file_id ON uploads (file_id);
CREATE INDEX IF NOT EXISTS idx_uploads_created_at ON uploads (created_at);
CREATE INDEX IF NOT EXISTS idx_uploads_remote_id ON uploads (remote_id);
CREATE INDEX IF NOT EXISTS idx_uploads_status_created ON uploads (status, created_at) WHERE status IN ('pending', 'retrying');
CREATE INDEX IF NOT EXISTS idx_uploads_failed_retryable ON uploads (retryable_error, retries) WHERE status = 'failed';
CREATE INDEX IF NOT EXISTS idx_uploads_target_failed_retryable ON uploads (target_id, retryable_error, retries) WHERE status = 'failed';
CREATE INDEX IF NOT EXISTS idx_uploads_target_status ON uploads (target_id, status);
CREATE INDEX IF NOT EXISTS idx_uploads_status_target_file ON uploads (status, target_id, file_id);
CREATE INDEX IF NOT EXISTS idx_uploads_file_target_status ON uploads (file_id, target_id, status);
CREATE INDEX IF NOT EXISTS idx_uploads_target_path_status ON uploads (target_id, file_path, status);
CREATE INDEX IF NOT EXISTS idx_uploads_queue_pending_order ON uploads (status, updated_at, created_at) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS idx_uploads_target_status_created ON uploads (target_id, status, created_at);
CREATE INDEX IF NOT EXISTS idx_uploads_page_order ON uploads ((CASE WHEN status = 'preparing' THEN 0 WHEN status = 'done' THEN 2 ELSE 1 END), created_at DESC);
CREATE INDEX IF NOT EXISTS idx_uploads_target_page_order ON uploads (target_id, (CASE WHEN status = 'preparing' THEN 0 WHEN status = 'done' THEN 2 ELSE 1 END), created_at DESC);
)sql";

// The references use SET NULL, so a log entry outlives the target, file, upload, monitoring or
// notification it mentions. notifications is created by a later batch; SQLite accepts a reference
// to a table that doesn't exist yet and looks for it when rows are written.
constexpr std::string_view kLogs = R"sql(
CREATE TABLE IF NOT EXISTS logs (
    id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    level TEXT NOT NULL CHECK (level IN ('debug', 'info', 'warning', 'error')),
    message TEXT NOT NULL,
    details TEXT,
    target_id TEXT REFERENCES targets(id) ON DELETE SET NULL,
    file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
    upload_id TEXT REFERENCES uploads(id) ON DELETE SET NULL,
    monitoring_id INTEGER REFERENCES monitorings(id) ON DELETE SET NULL,
    notification_id TEXT REFERENCES notifications(id) ON DELETE SET NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_logs_created_at ON logs (created_at);
CREATE INDEX IF NOT EXISTS idx_logs_level ON logs (level);
CREATE INDEX IF NOT EXISTS idx_logs_event_type ON logs (event_type);
CREATE INDEX IF NOT EXISTS idx_logs_target ON logs (target_id);
)sql";

// The text key allows one value per preference, so storing it again has to be an update or an
// upsert. updated_at gets its default on insert; no trigger renews it.
constexpr std::string_view kPreferences = R"sql(
CREATE TABLE IF NOT EXISTS preferences (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// data must hold valid JSON, because the triggers of the next batch read fields out of it, and
// malformed text makes the insert itself fail. Deleting the target or upload keeps the
// notification and clears the reference.
constexpr std::string_view kNotifications = R"sql(
CREATE TABLE IF NOT EXISTS notifications (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    notifiable_type TEXT,
    notifiable_id TEXT,
    data TEXT NOT NULL,
    target_id TEXT REFERENCES targets(id) ON DELETE SET NULL,
    upload_id TEXT REFERENCES uploads(id) ON DELETE SET NULL,
    read_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_notifications_read_at ON notifications (read_at);
CREATE INDEX IF NOT EXISTS idx_notifications_target ON notifications (target_id);
)sql";

// Triggers keep this search table in step with notifications, so writers touch notifications
// alone. The names in files are joined with spaces: [{"name":"a.jpg"},{"name":"b.jpg"}] becomes
// "a.jpg b.jpg", and a missing list gives NULL. The update trigger runs when data differs, so
// marking a notification as read doesn't index it again; IS NOT also compares NULLs properly.
// notification_id is stored but not searchable, and it ties each entry to its notification for
// updates and deletes. Rows inserted before the triggers existed are not added.
constexpr std::string_view kNotificationsFts = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS notifications_fts USING fts5(
    notification_id UNINDEXED,
    title,
    message,
    error_details,
    target_name,
    file_names
);
CREATE TRIGGER IF NOT EXISTS notifications_fts_insert AFTER INSERT ON notifications
BEGIN
    INSERT INTO notifications_fts (notification_id, title, message, error_details, target_name, file_names)
    VALUES (
        new.id,
        json_extract(new.data, '$.title'),
        json_extract(new.data, '$.message'),
        json_extract(new.data, '$.error_details'),
        json_extract(new.data, '$.target_name'),
        (SELECT group_concat(json_extract(value, '$.name'), ' ') FROM json_each(new.data, '$.files'))
    );
END;
CREATE TRIGGER IF NOT EXISTS notifications_fts_update AFTER UPDATE ON notifications
WHEN old.data IS NOT new.data
BEGIN
    UPDATE notifications_fts SET
        title = json_extract(new.data, '$.title'),
        message = json_extract(new.data, '$.message'),
        error_details = json_extract(new.data, '$.error_details'),
        target_name = json_extract(new.data, '$.target_name'),
        file_names = (SELECT group_concat(json_extract(value, '$.name'), ' ') FROM json_each(new.data, '$.files'))
    WHERE notification_id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS notifications_fts_delete AFTER DELETE ON notifications
BEGIN
    DELETE FROM notifications_fts WHERE notification_id = old.id;
END;
)sql";

// target_id is the primary key, so a target has at most one row of figures and a refresh replaces
// or updates it. Amounts are whole cents, which avoids rounding errors of floating point. The
// figures go away with their target.
constexpr std::string_view kTargetMetrics = R"sql(
CREATE TABLE IF NOT EXISTS target_metrics (
    target_id TEXT PRIMARY KEY REFERENCES targets(id) ON DELETE CASCADE,
    total_fotos INTEGER DEFAULT 0,
    total_videos INTEGER DEFAULT 0,
    total_vendas INTEGER DEFAULT 0,
    numero_fotos_vendidas INTEGER DEFAULT 0,
    numero_videos_vendidos INTEGER DEFAULT 0,
    total_visitas INTEGER DEFAULT 0,
    total_pastas_fotos INTEGER DEFAULT 0,
    total_pastas_videos INTEGER DEFAULT 0,
    venda_total_cents INTEGER DEFAULT 0,
    venda_total_geral_cents INTEGER DEFAULT 0,
    ticket_medio_cents INTEGER DEFAULT 0,
    has_comissao INTEGER DEFAULT 0,
    last_synced_at DATETIME,
    expires_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_target_metrics_expires_at ON target_metrics (expires_at);
CREATE INDEX IF NOT EXISTS idx_target_metrics_synced ON target_metrics (last_synced_at);
)sql";

// The primary key lets each version be recorded once. Versions are text and compare as text, so
// "10" sorts before "9".
constexpr std::string_view kSchemaMigrations = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version TEXT PRIMARY KEY,
    applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Keyed by content and not by path: a checksum has one row however many files share it, and a
// second size for the same checksum is refused. There is no reference to files, so a row stays
// after the files with that content are deleted.
constexpr std::string_view kFilesDedupe = R"sql(
CREATE TABLE IF NOT EXISTS files_dedupe (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    checksum TEXT NOT NULL UNIQUE,
    size INTEGER NOT NULL,
    last_seen_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_files_dedupe_checksum ON files_dedupe (checksum);
CREATE INDEX IF NOT EXISTS idx_files_dedupe_size ON files_dedupe (size);
)sql";

// system_logs_fts is an external-content table: it stores the index and reads the text back from
// system_logs by rowid. To remove an entry, FTS5 must be given the old text exactly as it was
// indexed, hence the special 'delete' inserts with the old values. An update is therefore a delete
// of the old text followed by an insert of the new, in that order. Writing to system_logs without
// these triggers would leave the index out of step. Levels are numbers from 0 to 3 here, unlike
// the words used in logs.
constexpr std::string_view kSystemLogs = R"sql(
CREATE TABLE IF NOT EXISTS system_logs (
    id TEXT PRIMARY KEY,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
    level INTEGER NOT NULL CHECK (level >= 0 AND level <= 3),
    message TEXT NOT NULL,
    correlation_id TEXT,
    user_id TEXT,
    error_name TEXT,
    error_message TEXT,
    error_stack TEXT,
    context_service TEXT DEFAULT 'orvane-uploader',
    context_function TEXT,
    context_file TEXT,
    context_line INTEGER,
    metadata TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_system_logs_timestamp ON system_logs (timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_system_logs_level ON system_logs (level);
CREATE INDEX IF NOT EXISTS idx_system_logs_correlation ON system_logs (correlation_id);
CREATE INDEX IF NOT EXISTS idx_system_logs_user ON system_logs (user_id);
CREATE VIRTUAL TABLE IF NOT EXISTS system_logs_fts USING fts5(
    message,
    error_message,
    content=system_logs,
    content_rowid=rowid
);
CREATE TRIGGER IF NOT EXISTS system_logs_ai AFTER INSERT ON system_logs
BEGIN
    INSERT INTO system_logs_fts (rowid, message, error_message)
    VALUES (new.rowid, new.message, new.error_message);
END;
CREATE TRIGGER IF NOT EXISTS system_logs_ad AFTER DELETE ON system_logs
BEGIN
    INSERT INTO system_logs_fts (system_logs_fts, rowid, message, error_message)
    VALUES ('delete', old.rowid, old.message, old.error_message);
END;
CREATE TRIGGER IF NOT EXISTS system_logs_au AFTER UPDATE ON system_logs
BEGIN
    INSERT INTO system_logs_fts (system_logs_fts, rowid, message, error_message)
    VALUES ('delete', old.rowid, old.message, old.error_message);
    INSERT INTO system_logs_fts (rowid, message, error_message)
    VALUES (new.rowid, new.message, new.error_message);
END;
)sql";

// One row per dedupe_key, so a repeated event conflicts with the existing row. A writer can turn
// that conflict into a later last_seen_at and a higher suppressed_count, while first_seen_at keeps
// the first time. The index on last_seen_at helps to find old entries.
constexpr std::string_view kSentryEventDedupe = R"sql(
CREATE TABLE IF NOT EXISTS sentry_event_dedupe (
    dedupe_key TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    source TEXT NOT NULL,
    signature TEXT NOT NULL,
    first_message TEXT,
    first_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    suppressed_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sentry_event_dedupe_user_signature ON sentry_event_dedupe (user_id, signature);
CREATE INDEX IF NOT EXISTS idx_sentry_event_dedupe_last_seen ON sentry_event_dedupe (last_seen_at);
)sql";

// A local folder has one row per target, with separate remote ids for photos and for videos.
// Either id may be NULL, so a folder can exist remotely for one kind and not yet for the other.
// target_id is a plain column here, so deleting a target doesn't remove its folders by itself.
constexpr std::string_view kTargetFolders = R"sql(
CREATE TABLE IF NOT EXISTS target_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_id TEXT NOT NULL,
    local_path TEXT NOT NULL,
    nome TEXT NOT NULL,
    remote_id_foto INTEGER,
    remote_id_video INTEGER,
    id_pai_foto INTEGER DEFAULT 0,
    id_pai_video INTEGER DEFAULT 0,
    ordem INTEGER DEFAULT 0,
    quantidade_fotos INTEGER DEFAULT 0,
    quantidade_videos INTEGER DEFAULT 0,
    synced_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (target_id, local_path)
);
CREATE INDEX IF NOT EXISTS idx_target_folders_lookup ON target_folders (target_id, local_path);
CREATE INDEX IF NOT EXISTS idx_target_folders_remote_foto ON target_folders (target_id, remote_id_foto);
CREATE INDEX IF NOT EXISTS idx_target_folders_remote_video ON target_folders (target_id, remote_id_video);
)sql";

// is_active and ended_at are independent columns, so whoever ends a session must set both.
// started_at and last_activity_at have no default, and an insert must supply them. The timeout is
// kept per session, 15 minutes unless the insert says otherwise.
constexpr std::string_view kSessions = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    started_at DATETIME NOT NULL,
    ended_at DATETIME,
    is_active INTEGER NOT NULL DEFAULT 1,
    last_activity_at DATETIME NOT NULL,
    inactivity_timeout_minutes INTEGER NOT NULL DEFAULT 15,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sessions_active ON sessions (is_active);
CREATE INDEX IF NOT EXISTS idx_sessions_started ON sessions (started_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_ended ON sessions (ended_at);
)sql";

// One row per session and target, removed with either of them. The counters start at 0 and are NOT
// NULL, so they can be raised with a plain "x = x + 1"; on a NULL that sum would stay NULL. The
// average speed has no default and is NULL until it is written.
constexpr std::string_view kSessionMetrics = R"sql(
CREATE TABLE IF NOT EXISTS session_metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    target_id TEXT NOT NULL REFERENCES targets(id) ON DELETE CASCADE,
    photos_uploaded INTEGER NOT NULL DEFAULT 0,
    videos_uploaded INTEGER NOT NULL DEFAULT 0,
    files_discovered INTEGER NOT NULL DEFAULT 0,
    files_ignored INTEGER NOT NULL DEFAULT 0,
    files_failed INTEGER NOT NULL DEFAULT 0,
    folders_created INTEGER NOT NULL DEFAULT 0,
    bytes_transferred INTEGER NOT NULL DEFAULT 0,
    total_upload_time_ms INTEGER NOT NULL DEFAULT 0,
    avg_speed_bytes_per_sec REAL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (session_id, target_id)
);
CREATE INDEX IF NOT EXISTS idx_session_metrics_session ON session_metrics (session_id);
CREATE INDEX IF NOT EXISTS idx_session_metrics_target ON session_metrics (target_id);
CREATE INDEX IF NOT EXISTS idx_session_metrics_created ON session_metrics (created_at DESC);
)sql";

// These sessions are separate from the sessions table, and neither refers to the other. The
// partial index holds just the rows whose ended_at is NULL, so finding an open session stays quick
// however many ended ones pile up. Speeds and worker figures may be NULL, which keeps "not
// measured" apart from zero.
constexpr std::string_view kUploadSessions = R"sql(
CREATE TABLE IF NOT EXISTS upload_sessions (
    id TEXT PRIMARY KEY,
    started_at DATETIME NOT NULL,
    ended_at DATETIME,
    duration_ms INTEGER,
    total_files_uploaded INTEGER DEFAULT 0,
    total_files_failed INTEGER DEFAULT 0,
    total_bytes_uploaded INTEGER DEFAULT 0,
    avg_speed_bytes_per_sec REAL,
    min_speed_bytes_per_sec REAL,
    max_speed_bytes_per_sec REAL,
    avg_workers REAL,
    min_workers INTEGER,
    max_workers INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_upload_sessions_started ON upload_sessions (started_at DESC);
CREATE INDEX IF NOT EXISTS idx_upload_sessions_ended ON upload_sessions (ended_at);
CREATE INDEX IF NOT EXISTS idx_upload_sessions_active ON upload_sessions (ended_at) WHERE ended_at IS NULL;
)sql";

// Splits an upload session's figures by target, with one row per pair. The target's name is copied
// and its id is no foreign key, so the figures stay readable after the target is deleted. Deleting
// the upload session removes them.
constexpr std::string_view kUploadSessionTargets = R"sql(
CREATE TABLE IF NOT EXISTS upload_session_targets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES upload_sessions(id) ON DELETE CASCADE,
    target_id TEXT NOT NULL,
    target_name TEXT,
    files_uploaded INTEGER DEFAULT 0,
    files_failed INTEGER DEFAULT 0,
    bytes_uploaded INTEGER DEFAULT 0,
    avg_speed_bytes_per_sec REAL,
    min_speed_bytes_per_sec REAL,
    max_speed_bytes_per_sec REAL,
    UNIQUE (session_id, target_id)
);
CREATE INDEX IF NOT EXISTS idx_upload_session_targets_session ON upload_session_targets (session_id);
CREATE INDEX IF NOT EXISTS idx_upload_session_targets_target ON upload_session_targets (target_id);
)sql";

// upload_id is neither unique nor a foreign key: one upload may have several rows, and they remain
// when the upload is deleted. Start, completion, duration and speed are all required, so a row can
// be written once the transfer is over. The statuses differ from those of uploads: a finished
// transfer is 'success' here and 'done' there. Rows with a session_id are deleted with that upload
// session.
constexpr std::string_view kUploadMetrics = R"sql(
CREATE TABLE IF NOT EXISTS upload_metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    upload_id TEXT NOT NULL,
    session_id TEXT REFERENCES upload_sessions(id) ON DELETE CASCADE,
    target_id TEXT NOT NULL,
    worker_id INTEGER NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    media_type TEXT,
    upload_started_at DATETIME NOT NULL,
    upload_completed_at DATETIME NOT NULL,
    duration_ms INTEGER NOT NULL,
    bytes_uploaded INTEGER NOT NULL,
    speed_bytes_per_sec REAL NOT NULL,
    retries INTEGER DEFAULT 0,
    status TEXT NOT NULL CHECK (status IN ('success', 'failed', 'cancelled')),
    error_message TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_session ON upload_metrics (session_id);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_target ON upload_metrics (target_id);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_upload ON upload_metrics (upload_id);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_status ON upload_metrics (status);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_created ON upload_metrics (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_session_target ON upload_metrics (session_id, target_id);
)sql";

// Plain full-text copies that the front end's search rebuilds on request; no trigger keeps them.
constexpr std::string_view kLogsFts = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS logs_fts USING fts5(message, details, event_type);
)sql";
// The table keeps its own copy of the text, so a changed upload shows its old text in a search
// until the next rebuild. There is no id column, which leaves the rowid as the link from a hit to
// its upload.
constexpr std::string_view kUploadsFts = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS uploads_fts USING fts5(file_name, file_path, error, folder_name);
)sql";
// files.id is an INTEGER PRIMARY KEY and so the rowid of files, which a rebuild can use as the
// rowid here.
constexpr std::string_view kFilesFts = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(file_name, full_path, directory_path);
)sql";

// The order matters where a batch needs an earlier table: the triggers of notifications_fts can't
// be created before notifications exists. Each name is both the key for run_schema_batch and the
// word shown in error texts. A new batch needs the array size raised as well; with a size too
// large, the last entries would be empty batches.
constexpr std::array<SchemaBatch, 24> kBatches{{
    {"targets", kTargets},
    {"target_midias", kTargetMidias},
    {"files", kFiles},
    {"monitorings", kMonitorings},
    {"monitoring_files", kMonitoringFiles},
    {"uploads", kUploads},
    {"logs", kLogs},
    {"preferences", kPreferences},
    {"notifications", kNotifications},
    {"notifications_fts", kNotificationsFts},
    {"target_metrics", kTargetMetrics},
    {"schema_migrations", kSchemaMigrations},
    {"files_dedupe", kFilesDedupe},
    {"system_logs", kSystemLogs},
    {"sentry_event_dedupe", kSentryEventDedupe},
    {"target_folders", kTargetFolders},
    {"sessions", kSessions},
    {"session_metrics", kSessionMetrics},
    {"upload_sessions", kUploadSessions},
    {"upload_session_targets", kUploadSessionTargets},
    {"upload_metrics", kUploadMetrics},
    {"logs_fts", kLogsFts},
    {"uploads_fts", kUploadsFts},
    {"files_fts", kFilesFts},
}};

// The queue listing's order for one target. Files from before discovered_at existed get it once
// the column is there; without it the listing still works, only slower.
constexpr std::string_view kQueueOrderIndex =
    "CREATE INDEX IF NOT EXISTS idx_uploads_target_queue_order ON uploads (target_id, (CASE status "
    "WHEN 'pending' THEN 0 WHEN 'uploading' THEN 1 WHEN 'retrying' THEN 2 WHEN 'failed' THEN 3 "
    "WHEN 'cancelled' THEN 4 WHEN 'done' THEN 5 ELSE 6 END), discovered_at)";

// Kept out of the uploads batch because an index on a missing column fails, which would stop the
// whole pass for an older table. The error names uploads, since the index belongs to that table.
std::expected<void, std::string> create_queue_order_index(sqlite3* db) {
    auto has = column_exists(db, "uploads", "discovered_at");
    if (!has) return std::unexpected(fmt::format("Erro ao criar uploads: {}", has.error()));
    // A missing column counts as success. A table freshly made by the uploads batch has the column
    // and gets the index at once.
    if (!*has) return {};
    if (auto r = exec(db, kQueueOrderIndex); !r)
        return std::unexpected(fmt::format("Erro ao criar uploads: {}", r.error()));
    return {};
}

// Statements that ran before the failing one are not undone here. Running the batch again passes
// over them thanks to IF NOT EXISTS and goes on to the rest.
std::expected<void, std::string> run_batch(sqlite3* db, const SchemaBatch& batch) {
    if (auto r = exec(db, batch.sql); !r)
        return std::unexpected(fmt::format("Erro ao criar {}: {}", batch.name, r.error()));
    return {};
}

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run
// of the program.
std::span<const SchemaBatch> schema_batches() {
    return kBatches;
}

// Stops at the first failed batch, leaving the later ones uncreated; the returned text names the
// batch that failed.
std::expected<void, std::string> create_schema(sqlite3* db) {
    for (const auto& batch : kBatches)
        if (auto r = run_batch(db, batch); !r) return r;
    // Runs after the loop because it inspects and indexes the uploads table that the loop creates.
    if (auto r = create_queue_order_index(db); !r) return r;
    // Never fails the pass: a failed pass resets the user's database, while without the totals
    // the statistics only read slower.
    if (auto r = ensure_monitor_stats_counts(db); !r)
        log::warn(kLogTarget, "[Database] - totais das estatísticas de monitoramento não criados",
                  {{"error", r.error()}});
    return {};
}

// Creates one group of tables without running the full pass. The name must match exactly, and the
// batch's own prerequisites must exist already: "notifications_fts" needs the notifications table.
// The monitoring totals are not touched here.
std::expected<void, std::string> run_schema_batch(sqlite3* db, std::string_view name) {
    for (const auto& batch : kBatches) {
        if (batch.name != name) continue;
        // This returns either the error or, for batches other than uploads, the success. Just a
        // successful uploads batch goes on to the queue index, so it ends up with the same indexes
        // as in a full pass.
        if (auto r = run_batch(db, batch); !r || name != "uploads") return r;
        return create_queue_order_index(db);
    }
    // Reached when no batch has the name: "foo" gives "Erro ao criar foo: lote desconhecido", and
    // no SQL has run.
    return std::unexpected(fmt::format("Erro ao criar {}: lote desconhecido", name));
}

}  // namespace orvane::db
