-- The span of time a listen covers, for the same-play rule (ingest/same_play.h): from
-- `span_start` to `span_end`. Rows stored before this file have neither and are read as a point
-- at `created_at`. Nullable, so that the columns are added without rewriting the table.
ALTER TABLE `scrobbles`
  ADD COLUMN `span_start` DATETIME(6) NULL,
  ADD COLUMN `span_end` DATETIME(6) NULL;

-- The listens their owners deleted, so that the same play sent again, by any source or by an
-- import, is not stored again. A row goes only when an import that restores deleted listens
-- brings the play back.
CREATE TABLE `deleted_listens` (
  `uuid` BINARY(16) NOT NULL,
  `user` BINARY(16) NOT NULL,
  `track` BINARY(16) NOT NULL,
  `created_at` DATETIME(6) NOT NULL,
  `span_start` DATETIME(6) NOT NULL,
  `span_end` DATETIME(6) NOT NULL,
  `source` VARCHAR(32) NOT NULL,
  PRIMARY KEY (`uuid`),
  KEY `deleted_listens_user_created_at` (`user`, `created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
