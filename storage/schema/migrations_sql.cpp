// The SQL of the ten schema migrations. A migration never changes once released: a database made
// by an older daemon replays exactly these scripts to reach the current schema.
#include "storage/schema/migrations.h"

namespace nimbar::storage {
namespace {

constexpr std::string_view kEventKindsV1 =
    "'system', 'user', 'context', 'assistant', 'tool', 'process', 'file', 'net', 'dns', 'blocked', "
    "'checkpoint', 'apply', 'gap', 'alert', 'lifecycle'";

constexpr std::string_view kMigration0001 = R"sql(
CREATE TABLE app_state (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
CREATE TABLE projects (
  id TEXT PRIMARY KEY NOT NULL,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  volumeId TEXT,
  fileId TEXT,
  configHash TEXT,
  configValid INTEGER NOT NULL DEFAULT 0,
  createdAt INTEGER NOT NULL,
  lastRunAt INTEGER
);
CREATE TABLE credentials (
  id TEXT PRIMARY KEY NOT NULL,
  label TEXT NOT NULL,
  header TEXT NOT NULL,
  format TEXT NOT NULL,
  hosts TEXT NOT NULL,
  createdAt INTEGER NOT NULL,
  lastUsedAt INTEGER
);
CREATE TABLE images (
  id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('base', 'project')),
  baseDefinition TEXT,
  projectId TEXT,
  agentId TEXT,
  guest TEXT NOT NULL,
  version INTEGER NOT NULL,
  imageKey TEXT NOT NULL,
  digest TEXT,
  baseImageId TEXT,
  configSchema INTEGER,
  configHash TEXT,
  state TEXT NOT NULL CHECK (state IN ('ready', 'superseded', 'deleting')),
  current INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL,
  sizeBytes INTEGER,
  builtAt INTEGER,
  buildId TEXT,
  manifest TEXT
);
CREATE TABLE image_builds (
  id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('base', 'project')),
  projectId TEXT,
  agentId TEXT,
  baseDefinition TEXT,
  trigger TEXT NOT NULL CHECK (trigger IN ('config', 'base', 'age', 'manual', 'guest-update')),
  state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'succeeded', 'failed', 'cancelled', 'interrupted')),
  imageKey TEXT,
  startedAt INTEGER,
  endedAt INTEGER,
  failedStep TEXT,
  logBlob TEXT,
  imageId TEXT
);
CREATE TABLE vms (
  id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('run', 'warm', 'build')),
  imageId TEXT,
  guest TEXT NOT NULL,
  profile TEXT NOT NULL,
  state TEXT NOT NULL,
  runId TEXT,
  buildId TEXT,
  createdAt INTEGER NOT NULL,
  startedAt INTEGER,
  stoppedAt INTEGER,
  deleteAfter INTEGER
);
CREATE TABLE runs (
  id TEXT PRIMARY KEY NOT NULL,
  projectId TEXT NOT NULL,
  agentId TEXT NOT NULL,
  agentVersion TEXT,
  vmId TEXT,
  state TEXT NOT NULL,
  exitCode INTEGER,
  startedAt INTEGER,
  endedAt INTEGER,
  cwd TEXT NOT NULL,
  argv TEXT NOT NULL,
  imageId TEXT,
  imageVersion INTEGER,
  imageDigest TEXT,
  profile TEXT,
  filesystemMode TEXT NOT NULL,
  guestUser TEXT NOT NULL,
  guestUid INTEGER,
  guestPrivileged INTEGER NOT NULL DEFAULT 0,
  networkMode TEXT NOT NULL,
  changeApply TEXT,
  changeStatus TEXT NOT NULL DEFAULT 'none',
  snapshotTaken INTEGER NOT NULL DEFAULT 0,
  effectiveConfig TEXT,
  configOrigins TEXT,
  configHash TEXT,
  coverage TEXT,
  gapCount INTEGER NOT NULL DEFAULT 0,
  chainHead TEXT,
  stats TEXT
);
CREATE TABLE events (
  runId TEXT NOT NULL,
  id INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  endTs INTEGER,
  kind TEXT NOT NULL CHECK (kind IN (@EVENT_KINDS@)),
  source TEXT NOT NULL CHECK (source IN ('host.gateway', 'host.share', 'host.vm', 'host.monitor', 'guest.sensor',
                                         'guest.terminal', 'agent.hook', 'agent.otel')),
  trust TEXT NOT NULL CHECK (trust IN ('host', 'guest', 'guest-root', 'agent')),
  parentId INTEGER,
  toolUseId TEXT,
  summary TEXT NOT NULL CHECK (length(summary) <= 200),
  status TEXT NOT NULL CHECK (status IN ('ok', 'error', 'blocked', 'running')),
  attrs TEXT,
  blobs TEXT,
  prevHash TEXT,
  hash TEXT,
  PRIMARY KEY (runId, id)
);
CREATE VIRTUAL TABLE events_fts USING fts5(runId UNINDEXED, eventId UNINDEXED, summary, content);
CREATE TABLE connections (
  runId TEXT NOT NULL,
  id INTEGER NOT NULL,
  startTs INTEGER NOT NULL,
  endTs INTEGER,
  protocol TEXT NOT NULL,
  visibility TEXT NOT NULL,
  name TEXT,
  address TEXT,
  port INTEGER,
  sni TEXT,
  alpn TEXT,
  bytesUp INTEGER NOT NULL DEFAULT 0,
  bytesDown INTEGER NOT NULL DEFAULT 0,
  packetsUp INTEGER NOT NULL DEFAULT 0,
  packetsDown INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  ruleId TEXT,
  reason TEXT,
  pid INTEGER,
  pidTrust TEXT,
  PRIMARY KEY (runId, id)
);
CREATE TABLE exchanges (
  runId TEXT NOT NULL,
  id INTEGER NOT NULL,
  connectionId INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  method TEXT NOT NULL,
  host TEXT NOT NULL,
  path TEXT NOT NULL,
  status INTEGER,
  bytesUp INTEGER NOT NULL DEFAULT 0,
  bytesDown INTEGER NOT NULL DEFAULT 0,
  durationMs INTEGER,
  ruleId TEXT,
  blocked INTEGER NOT NULL DEFAULT 0,
  reason TEXT,
  requestBlob TEXT,
  responseBlob TEXT,
  timings TEXT,
  tls TEXT,
  PRIMARY KEY (runId, id)
);
CREATE TABLE drop_counters (
  runId TEXT NOT NULL,
  kind TEXT NOT NULL,
  packets INTEGER NOT NULL DEFAULT 0,
  firstTs INTEGER,
  lastTs INTEGER,
  PRIMARY KEY (runId, kind)
);
CREATE TABLE metrics (
  runId TEXT NOT NULL,
  ts INTEGER NOT NULL,
  cpu REAL,
  memUsed INTEGER,
  memTotal INTEGER,
  diskUsed INTEGER,
  diskTotal INTEGER,
  ioRead INTEGER,
  ioWrite INTEGER,
  netIn INTEGER,
  netOut INTEGER,
  PRIMARY KEY (runId, ts)
);
CREATE TABLE logs (
  runId TEXT NOT NULL,
  seq INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  level TEXT,
  source TEXT,
  line TEXT NOT NULL,
  PRIMARY KEY (runId, seq)
);
CREATE TABLE checkpoints (
  runId TEXT NOT NULL,
  n INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  trigger TEXT NOT NULL CHECK (trigger IN ('run-end', 'stop', 'turn', 'manual')),
  complete INTEGER NOT NULL DEFAULT 0,
  path TEXT,
  PRIMARY KEY (runId, n)
);
CREATE TABLE changesets (
  id TEXT PRIMARY KEY NOT NULL,
  runId TEXT NOT NULL,
  checkpointN INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'partial', 'applied', 'discarded')),
  incomplete INTEGER NOT NULL DEFAULT 0,
  stats TEXT,
  createdAt INTEGER NOT NULL,
  decidedAt INTEGER
);
CREATE TABLE changes (
  changesetId TEXT NOT NULL,
  path TEXT NOT NULL,
  kind TEXT NOT NULL,
  flags TEXT,
  baseHash TEXT,
  agentHash TEXT,
  mode INTEGER,
  decision TEXT NOT NULL DEFAULT 'pending' CHECK (decision IN ('pending', 'held', 'applied', 'skipped', 'discarded')),
  PRIMARY KEY (changesetId, path)
);
CREATE TABLE applies (
  id TEXT PRIMARY KEY NOT NULL,
  runId TEXT NOT NULL,
  changesetId TEXT NOT NULL,
  mode TEXT NOT NULL CHECK (mode IN ('auto', 'manual')),
  ts INTEGER NOT NULL,
  files TEXT,
  undoneAt INTEGER
);
CREATE TABLE direct_changes (
  runId TEXT NOT NULL,
  path TEXT NOT NULL,
  kind TEXT NOT NULL,
  hostSeen INTEGER NOT NULL DEFAULT 0,
  guestAttributed INTEGER NOT NULL DEFAULT 0,
  flags TEXT,
  PRIMARY KEY (runId, path)
);
CREATE TABLE blob_refs (
  sha TEXT NOT NULL,
  runId TEXT NOT NULL,
  PRIMARY KEY (sha, runId)
);
CREATE INDEX events_runId_ts ON events (runId, ts);
CREATE INDEX events_runId_kind ON events (runId, kind);
CREATE INDEX connections_runId_name ON connections (runId, name);
CREATE INDEX exchanges_runId_host ON exchanges (runId, host);
CREATE INDEX runs_state ON runs (state);
CREATE INDEX runs_projectId_startedAt ON runs (projectId, startedAt);
CREATE INDEX images_projectId_agentId_current ON images (projectId, agentId, current);
CREATE INDEX logs_runId_ts ON logs (runId, ts);
)sql";

constexpr std::string_view kMigration0002 = R"sql(
ALTER TABLE credentials ADD COLUMN kind TEXT NOT NULL DEFAULT 'header' CHECK (kind IN ('header', 'basic'));
ALTER TABLE credentials ADD COLUMN placeholderPrefix TEXT NOT NULL DEFAULT 'nbx_ph_';
UPDATE credentials SET kind = 'basic' WHERE header = 'authorization' AND format = 'Basic {secret}';
)sql";

constexpr std::string_view kMigration0003 = R"sql(
ALTER TABLE runs ADD COLUMN title TEXT;
ALTER TABLE runs ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kMigration0004 = R"sql(
CREATE TABLE file_versions (
  runId TEXT NOT NULL,
  path TEXT NOT NULL,
  seq INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  op TEXT NOT NULL,
  hash TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  stored INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (runId, path, seq)
);
CREATE INDEX idx_file_versions_run_ts ON file_versions (runId, ts);
)sql";

constexpr std::string_view kMigration0005 = R"sql(
ALTER TABLE runs ADD COLUMN resumeOf TEXT;
ALTER TABLE runs ADD COLUMN agentSessionId TEXT;
)sql";

constexpr std::string_view kMigration0006 = R"sql(
ALTER TABLE runs ADD COLUMN diskBytes INTEGER;
ALTER TABLE runs ADD COLUMN diskApparentBytes INTEGER;
ALTER TABLE runs ADD COLUMN diskMeasuredAt INTEGER;
ALTER TABLE runs ADD COLUMN cleanedAt INTEGER;
)sql";

// SQLite cannot change a CHECK in place, so "advisor" joins the kinds by a rebuild of the table.
constexpr std::string_view kMigration0007 = R"sql(
CREATE TABLE events_v7 (
  runId TEXT NOT NULL,
  id INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  endTs INTEGER,
  kind TEXT NOT NULL CHECK (kind IN (@EVENT_KINDS@, 'advisor')),
  source TEXT NOT NULL CHECK (source IN ('host.gateway', 'host.share', 'host.vm', 'host.monitor', 'guest.sensor',
                                         'guest.terminal', 'agent.hook', 'agent.otel')),
  trust TEXT NOT NULL CHECK (trust IN ('host', 'guest', 'guest-root', 'agent')),
  parentId INTEGER,
  toolUseId TEXT,
  summary TEXT NOT NULL CHECK (length(summary) <= 200),
  status TEXT NOT NULL CHECK (status IN ('ok', 'error', 'blocked', 'running')),
  attrs TEXT,
  blobs TEXT,
  prevHash TEXT,
  hash TEXT,
  PRIMARY KEY (runId, id)
);
INSERT INTO events_v7 (runId, id, ts, endTs, kind, source, trust, parentId, toolUseId, summary, status, attrs, blobs,
                       prevHash, hash)
  SELECT runId, id, ts, endTs, kind, source, trust, parentId, toolUseId, summary, status, attrs, blobs, prevHash, hash
  FROM events ORDER BY runId, id;
DROP TABLE events;
ALTER TABLE events_v7 RENAME TO events;
CREATE INDEX events_runId_ts ON events (runId, ts);
CREATE INDEX events_runId_kind ON events (runId, kind);
)sql";

constexpr std::string_view kMigration0008 = R"sql(
CREATE TABLE custom_images (
  id TEXT PRIMARY KEY NOT NULL CHECK (id GLOB 'cimg_*'),
  projectId TEXT NOT NULL REFERENCES projects (id),
  projectPath TEXT NOT NULL CHECK (length(projectPath) > 0),
  agentId TEXT NOT NULL CHECK (length(agentId) > 0),
  guest TEXT NOT NULL CHECK (guest IN ('linux')),
  baseImageId TEXT NOT NULL,
  sourceImageId TEXT,
  major INTEGER NOT NULL CHECK (major = 0),
  minor INTEGER NOT NULL CHECK (minor >= 0),
  patch INTEGER NOT NULL CHECK (patch >= 0),
  tag TEXT CHECK (tag IS NULL OR (length(tag) BETWEEN 1 AND 32 AND tag GLOB '[a-z0-9]*'
                                  AND tag NOT GLOB '*[^a-z0-9._-]*' AND instr(tag, '..') = 0)),
  digest TEXT NOT NULL,
  sizeBytes INTEGER NOT NULL CHECK (sizeBytes >= 0),
  path TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('ready', 'deleting')),
  createdAt INTEGER NOT NULL,
  buildId TEXT NOT NULL,
  manifest TEXT,
  CHECK (minor > 0 OR patch > 0),
  UNIQUE (projectId, agentId, major, minor, patch)
);
CREATE INDEX custom_images_projectId_agentId_tag ON custom_images (projectId, agentId, tag);
CREATE TABLE custom_image_choices (
  projectId TEXT NOT NULL REFERENCES projects (id),
  agentId TEXT NOT NULL,
  choice TEXT NOT NULL CHECK (choice IN ('newest', 'none') OR choice GLOB 'tag:?*'),
  PRIMARY KEY (projectId, agentId)
);
UPDATE images SET agentId = 'claude-code' WHERE kind = 'base' AND agentId IS NULL;
)sql";

constexpr std::string_view kMigration0009 = R"sql(
CREATE INDEX events_kind_ts ON events (kind, ts);
)sql";

constexpr std::string_view kMigration0010 = R"sql(
CREATE TABLE memory_links (
  linkId TEXT NOT NULL CHECK (linkId GLOB 'mlink_*'),
  projectId TEXT NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
  agentId TEXT NOT NULL CHECK (length(agentId) BETWEEN 1 AND 64),
  createdAt INTEGER NOT NULL,
  PRIMARY KEY (linkId, projectId, agentId)
);
CREATE INDEX memory_links_projectId ON memory_links (projectId);
CREATE TABLE memory_proposals (
  id TEXT PRIMARY KEY NOT NULL CHECK (id GLOB 'mprop_*'),
  linkId TEXT NOT NULL CHECK (linkId GLOB 'mlink_*'),
  runId TEXT NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  projectId TEXT NOT NULL,
  agentId TEXT NOT NULL,
  path TEXT NOT NULL CHECK (length(path) BETWEEN 1 AND 128 AND instr(path, '/') = 0 AND substr(path, 1, 1) <> '.'),
  baseHash TEXT NOT NULL,
  text TEXT NOT NULL CHECK (length(CAST(text AS BLOB)) <= 65536),
  textHash TEXT NOT NULL,
  tokenLike INTEGER NOT NULL CHECK (tokenLike IN (0, 1)),
  state TEXT NOT NULL CHECK (state IN ('open', 'approved', 'discarded')),
  previousText TEXT,
  createdAt INTEGER NOT NULL,
  decidedAt INTEGER
);
CREATE INDEX memory_proposals_linkId_state ON memory_proposals (linkId, state);
CREATE TRIGGER memory_links_last_member_gone AFTER DELETE ON memory_links
  WHEN NOT EXISTS (SELECT 1 FROM memory_links WHERE linkId = OLD.linkId)
BEGIN
  DELETE FROM memory_proposals WHERE linkId = OLD.linkId;
END;
)sql";

std::string withEventKinds(std::string_view sql) {
  std::string out(sql);
  constexpr std::string_view marker = "@EVENT_KINDS@";
  const auto at = out.find(marker);
  out.replace(at, marker.size(), kEventKindsV1);
  return out;
}

}  // namespace

const std::vector<Migration>& Migrations::all() {
  static const std::vector<Migration> migrations = {
      {1, withEventKinds(kMigration0001)}, {2, std::string(kMigration0002)}, {3, std::string(kMigration0003)},
      {4, std::string(kMigration0004)},    {5, std::string(kMigration0005)}, {6, std::string(kMigration0006)},
      {7, withEventKinds(kMigration0007)}, {8, std::string(kMigration0008)}, {9, std::string(kMigration0009)},
      {10, std::string(kMigration0010)},
  };
  return migrations;
}

}  // namespace nimbar::storage
