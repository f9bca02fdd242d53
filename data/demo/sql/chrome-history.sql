CREATE TABLE meta (key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);
INSERT INTO meta VALUES ('version', '22');
CREATE TABLE urls (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR,
  visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT NULL,
  last_visit_time INTEGER NOT NULL, hidden INTEGER DEFAULT 0 NOT NULL, favicon_id INTEGER DEFAULT 0 NOT NULL);
CREATE TABLE visits (id INTEGER PRIMARY KEY, url INTEGER NOT NULL, visit_time INTEGER NOT NULL,
  from_visit INTEGER, transition INTEGER DEFAULT 0 NOT NULL, segment_id INTEGER, is_indexed BOOLEAN);
CREATE TABLE downloads (id INTEGER PRIMARY KEY, full_path LONGVARCHAR NOT NULL, url LONGVARCHAR NOT NULL,
  start_time INTEGER NOT NULL, received_bytes INTEGER NOT NULL, total_bytes INTEGER NOT NULL, state INTEGER NOT NULL);
INSERT INTO urls VALUES (1, 'http://shop.example.net/cart', 'Cart', 4, 2, 13004956800000000, 0, 0);
INSERT INTO urls VALUES (2, 'http://www.example.com/', 'Example', 9, 5, 13004956800000000, 0, 0);
INSERT INTO visits VALUES (1, 1, 13004956800000000, 0, 1, 0, 1);
INSERT INTO visits VALUES (2, 2, 13004956800000000, 0, 1, 0, 1);
INSERT INTO downloads VALUES (1, 'C:\Users\User\Downloads\ChatNow_setup.exe', 'http://download.example.net/ChatNow_setup.exe', 1335956400, 20480, 20480, 1);
