-- `scrobbles_track` (`track`) is the first column of `scrobbles_track_user` (`track`, `user`),
-- which 0003 added: every look-up by track reads that key as well, and the one-column key was
-- only kept up. Each stored listen wrote it, a page picked at random among all of its pages,
-- which past a million listens no longer fit in the buffer pool beside the table's others.
ALTER TABLE `scrobbles` DROP KEY `scrobbles_track`;
