-- One row per background job, shared by every instance on the database. An instance runs a
-- job only after taking its row: `due_at` makes a job run once per period across all
-- instances, `expires_at` bounds how long a run holds the row without renewing it, and
-- `fence` grows with every take so that a holder can tell whether the row is still its own.
CREATE TABLE IF NOT EXISTS `job_leases` (
  `name` VARCHAR(64) NOT NULL,
  `holder` VARCHAR(128) NOT NULL DEFAULT '',
  `fence` BIGINT NOT NULL DEFAULT 0,
  `expires_at` DATETIME(6) NOT NULL DEFAULT '1970-01-02 00:00:00',
  `due_at` DATETIME(6) NOT NULL DEFAULT '1970-01-02 00:00:00',
  PRIMARY KEY (`name`)
) ENGINE=InnoDB;
