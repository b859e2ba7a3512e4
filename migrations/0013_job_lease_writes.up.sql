-- Every write of a leased job's run bumps `writes` of its lease row in the write's own
-- transaction, where the row still carries the run's fence; a write whose bump matches no row
-- is rolled back. Changing a column puts the row in the transaction's write set, so that on
-- Galera a take of the lease on another node and the write conflict at commit.
ALTER TABLE `job_leases` ADD COLUMN `writes` BIGINT UNSIGNED NOT NULL DEFAULT 0;
