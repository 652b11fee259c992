// Version 1: the tables every catalogue starts with. Later columns, indexes and trigger forms
// come from the numbered steps, so this script must stay exactly as the first catalogues had it.
#include "steps.h"

namespace zv::catalog::migrations {

namespace {

// With foreign keys on, deleting a patient cascades through sessions and photos to the tag links,
// and through comparisons to their photo links. A deleted tag only clears parent_id in its
// children. duplicate_of names no action, so a photo that others point to cannot be deleted while
// they do. sync_queue.record_id is no foreign key, so queue rows outlive their record. A CHECK
// whose result is NULL passes in SQLite, which is why treatment_phase may stay empty. Times are
// UTC text such as 2024-01-01 10:00:00, which sorts by date as plain text.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS patients (
    id TEXT PRIMARY KEY,
    external_id TEXT,
    external_system TEXT DEFAULT 'manual',
    nom TEXT NOT NULL,
    prenom TEXT NOT NULL,
    date_naissance TEXT,
    email TEXT,
    telephone TEXT,
    notes TEXT,
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    title TEXT,
    notes TEXT,
    captured_at TEXT NOT NULL DEFAULT (datetime('now')),
    status TEXT DEFAULT 'draft' CHECK(status IN ('draft', 'completed', 'archived')),
    treatment_type TEXT,
    treatment_phase TEXT CHECK(treatment_phase IN ('initial', 'progress', 'final', 'retention')),
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS photos (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    raw_path TEXT,
    proxy_path TEXT,
    thumb_path TEXT,
    sha256_proxy TEXT,
    original_filename TEXT,
    mime_type TEXT,
    byte_size INTEGER,
    width INTEGER,
    height INTEGER,
    orientation INTEGER DEFAULT 1,
    captured_at_exif TEXT,
    exif_json TEXT,
    pick_status TEXT DEFAULT 'pending' CHECK(pick_status IN ('pending', 'pick', 'reject')),
    rating INTEGER DEFAULT 0 CHECK(rating >= 0 AND rating <= 5),
    is_duplicate INTEGER DEFAULT 0,
    duplicate_of TEXT REFERENCES photos(id),
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS tags (
    id TEXT PRIMARY KEY,
    parent_id TEXT REFERENCES tags(id) ON DELETE SET NULL,
    category TEXT NOT NULL,
    code TEXT NOT NULL UNIQUE,
    label_fr TEXT NOT NULL,
    label_en TEXT,
    color TEXT,
    icon TEXT,
    is_system INTEGER DEFAULT 0,
    is_ai_detectable INTEGER DEFAULT 0,
    display_order INTEGER DEFAULT 0,
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS photo_tags (
    id TEXT PRIMARY KEY,
    photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    source TEXT DEFAULT 'manual' CHECK(source IN ('manual', 'ai', 'import')),
    confidence INTEGER CHECK(confidence IS NULL OR (confidence >= 0 AND confidence <= 100)),
    created_by TEXT DEFAULT 'user',
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(photo_id, tag_id)
);

CREATE TABLE IF NOT EXISTS comparisons (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    title TEXT,
    comparison_type TEXT DEFAULT 'before_after' CHECK(comparison_type IN ('before_after', 'series', 'grid')),
    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', 'conflict')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS comparison_photos (
    id TEXT PRIMARY KEY,
    comparison_id TEXT NOT NULL REFERENCES comparisons(id) ON DELETE CASCADE,
    photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    role TEXT,
    UNIQUE(comparison_id, photo_id)
);

CREATE TABLE IF NOT EXISTS sync_queue (
    id TEXT PRIMARY KEY,
    table_name TEXT NOT NULL,
    record_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK(action IN ('insert', 'update', 'delete')),
    payload_json TEXT,
    priority INTEGER DEFAULT 0,
    attempts INTEGER DEFAULT 0,
    max_attempts INTEGER DEFAULT 5,
    last_error TEXT,
    next_retry_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(table_name, record_id, action)
);

CREATE TABLE IF NOT EXISTS sync_log (
    id TEXT PRIMARY KEY,
    direction TEXT NOT NULL CHECK(direction IN ('push', 'pull')),
    table_name TEXT,
    records_count INTEGER DEFAULT 0,
    bytes_transferred INTEGER DEFAULT 0,
    status TEXT NOT NULL CHECK(status IN ('success', 'partial', 'failed')),
    error_message TEXT,
    duration_ms INTEGER,
    synced_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The indexes on the parent columns, such as sessions(patient_id) and photos(session_id), also
// serve the cascades, which would otherwise scan the child table for each deleted parent. In a
// two-column index the order counts: idx_patients_external helps a search by system, or by system
// and id, but not by external_id alone, and idx_patients_nom yields patients sorted by nom and
// then prenom. idx_sync_queue_priority holds the highest priority first and the oldest entry first
// within it, so a reader asking for that order needs no sort.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_patients_external ON patients(external_system, external_id);
CREATE INDEX IF NOT EXISTS idx_patients_sync ON patients(sync_status);
CREATE INDEX IF NOT EXISTS idx_patients_nom ON patients(nom, prenom);
CREATE INDEX IF NOT EXISTS idx_sessions_patient ON sessions(patient_id);
CREATE INDEX IF NOT EXISTS idx_sessions_date ON sessions(captured_at);
CREATE INDEX IF NOT EXISTS idx_sessions_sync ON sessions(sync_status);
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);
CREATE INDEX IF NOT EXISTS idx_photos_session ON photos(session_id);
CREATE INDEX IF NOT EXISTS idx_photos_sha256 ON photos(sha256_proxy);
CREATE INDEX IF NOT EXISTS idx_photos_sync ON photos(sync_status);
CREATE INDEX IF NOT EXISTS idx_photos_pick ON photos(pick_status);
CREATE INDEX IF NOT EXISTS idx_photos_rating ON photos(rating);
CREATE INDEX IF NOT EXISTS idx_photos_date ON photos(captured_at_exif);
CREATE INDEX IF NOT EXISTS idx_tags_category ON tags(category);
CREATE INDEX IF NOT EXISTS idx_tags_parent ON tags(parent_id);
CREATE INDEX IF NOT EXISTS idx_tags_code ON tags(code);
CREATE INDEX IF NOT EXISTS idx_photo_tags_photo ON photo_tags(photo_id);
CREATE INDEX IF NOT EXISTS idx_photo_tags_tag ON photo_tags(tag_id);
CREATE INDEX IF NOT EXISTS idx_comparisons_patient ON comparisons(patient_id);
CREATE INDEX IF NOT EXISTS idx_comparison_photos_comparison ON comparison_photos(comparison_id);
CREATE INDEX IF NOT EXISTS idx_sync_queue_retry ON sync_queue(next_retry_at);
CREATE INDEX IF NOT EXISTS idx_sync_queue_priority ON sync_queue(priority DESC, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_log_date ON sync_log(synced_at);
CREATE INDEX IF NOT EXISTS idx_sync_log_status ON sync_log(status);
)sql";

// The touch triggers in their first form, without a WHEN clause (step 40 guards them).
constexpr const char* kTouchTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS trg_patients_updated
AFTER UPDATE ON patients
FOR EACH ROW
BEGIN
    UPDATE patients SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_sessions_updated
AFTER UPDATE ON sessions
FOR EACH ROW
BEGIN
    UPDATE sessions SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_photos_updated
AFTER UPDATE ON photos
FOR EACH ROW
BEGIN
    UPDATE photos SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_comparisons_updated
AFTER UPDATE ON comparisons
FOR EACH ROW
BEGIN
    UPDATE comparisons SET updated_at = datetime('now') WHERE id = NEW.id;
END;
)sql";

// Each trigger writes a sync_queue row with a JSON copy of the fields as they are at that moment.
// The queue is unique on table, record and action, so OR REPLACE swaps an earlier entry for a new
// one with a new id, and attempts and last_error start afresh. Updates are queued for patients
// only, and only when a row goes from synced to pending; editing a row that is already pending
// queues nothing. Photos get priority 1 against the default 0. The closing INSERT records version
// 1 and fails if that row already exists.
constexpr const char* kSyncQueueTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS trg_patients_sync_insert
AFTER INSERT ON patients
WHEN NEW.sync_status = 'pending'
BEGIN
    INSERT OR REPLACE INTO sync_queue (id, table_name, record_id, action, payload_json)
    VALUES (
        lower(hex(randomblob(16))),
        'patients',
        NEW.id,
        'insert',
        json_object(
            'id', NEW.id,
            'nom', NEW.nom,
            'prenom', NEW.prenom,
            'date_naissance', NEW.date_naissance,
            'external_id', NEW.external_id,
            'external_system', NEW.external_system
        )
    );
END;

CREATE TRIGGER IF NOT EXISTS trg_patients_sync_update
AFTER UPDATE ON patients
WHEN NEW.sync_status = 'pending' AND OLD.sync_status = 'synced'
BEGIN
    INSERT OR REPLACE INTO sync_queue (id, table_name, record_id, action, payload_json)
    VALUES (
        lower(hex(randomblob(16))),
        'patients',
        NEW.id,
        'update',
        json_object(
            'id', NEW.id,
            'nom', NEW.nom,
            'prenom', NEW.prenom,
            'date_naissance', NEW.date_naissance
        )
    );
END;

CREATE TRIGGER IF NOT EXISTS trg_sessions_sync_insert
AFTER INSERT ON sessions
WHEN NEW.sync_status = 'pending'
BEGIN
    INSERT OR REPLACE INTO sync_queue (id, table_name, record_id, action, payload_json)
    VALUES (
        lower(hex(randomblob(16))),
        'sessions',
        NEW.id,
        'insert',
        json_object(
            'id', NEW.id,
            'patient_id', NEW.patient_id,
            'title', NEW.title,
            'captured_at', NEW.captured_at,
            'status', NEW.status,
            'treatment_type', NEW.treatment_type,
            'treatment_phase', NEW.treatment_phase
        )
    );
END;

CREATE TRIGGER IF NOT EXISTS trg_photos_sync_insert
AFTER INSERT ON photos
WHEN NEW.sync_status = 'pending'
BEGIN
    INSERT OR REPLACE INTO sync_queue (id, table_name, record_id, action, payload_json, priority)
    VALUES (
        lower(hex(randomblob(16))),
        'photos',
        NEW.id,
        'insert',
        json_object(
            'id', NEW.id,
            'session_id', NEW.session_id,
            'proxy_path', NEW.proxy_path,
            'thumb_path', NEW.thumb_path,
            'sha256_proxy', NEW.sha256_proxy,
            'width', NEW.width,
            'height', NEW.height,
            'captured_at_exif', NEW.captured_at_exif,
            'pick_status', NEW.pick_status,
            'rating', NEW.rating
        ),
        1
    );
END;

INSERT INTO schema_version (version) VALUES (1);
)sql";

}  // namespace

// Lays down version 1 on a database that has no version yet. The schema_version table must exist
// beforehand: the script writes its row there but does not create the table, which run_migrations
// does first. No transaction is opened here, so the caller has to provide one for the tables and
// the version row to be kept or undone together. The version row comes from the script itself, so
// nothing else needs to record version 1.
Status initial_schema(sql::Db& db) {
  // One script, so any failure stops it where it stands (the runner's transaction undoes it).
  std::string script = kTables;
  // Follows the tables because CREATE INDEX fails when its table or a named column does not exist
  // yet.
  script += kIndexes;
  // A trigger also needs its table to exist when it is created. The UPDATE inside a touch trigger
  // hits the same table, but SQLite leaves recursive triggers off by default, so the trigger does
  // not fire itself again. Nor does that inner UPDATE queue a second sync entry: by then the old
  // sync_status is already pending, not synced.
  script += kTouchTriggers;
  // Goes last because it ends with the version row, so version 1 is written only after every
  // table, index and trigger before it has been created.
  script += kSyncQueueTriggers;
  // The error of a failing statement goes back to the caller, which needs it to abandon the
  // transaction.
  return db.exec(script);
}

}  // namespace zv::catalog::migrations
