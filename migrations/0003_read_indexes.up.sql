-- Indexes for the read side. The charts of a user count plays per track, and the listener
-- list of a track counts plays per user: each key holds both columns, so those counts read
-- the index alone and never the table rows.
ALTER TABLE `scrobbles`
  ADD KEY `scrobbles_user_track` (`user`, `track`),
  ADD KEY `scrobbles_track_user` (`track`, `user`);
