-- Galera replicates row changes by primary key: on a table without one, a delete has to
-- find its rows by a full scan on every node, and rows may differ in order between nodes.
-- The key column is invisible, so reads and writes that name their columns are unchanged.
ALTER TABLE `resettoken`
  ADD COLUMN `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE FIRST,
  ADD PRIMARY KEY (`row_id`);
