-- Who may see an account's listens, charts, activity and what it plays now: everyone
-- ('public', what every account was until now) or only the account itself and the
-- administrators ('private'). The service decides by it on every route that shows them
-- (accounts/visibility.cpp); the lists of an entry's top listeners leave private accounts out.
ALTER TABLE `users`
  ADD COLUMN `visibility` ENUM('public', 'private') NOT NULL DEFAULT 'public';
