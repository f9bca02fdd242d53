CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR,
  rev_host LONGVARCHAR, visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL,
  typed INTEGER DEFAULT 0 NOT NULL, favicon_id INTEGER, frecency INTEGER DEFAULT -1 NOT NULL,
  last_visit_date INTEGER);
CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, from_visit INTEGER, place_id INTEGER,
  visit_date INTEGER, visit_type INTEGER, session INTEGER);
CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL,
  parent INTEGER, position INTEGER, title LONGVARCHAR, dateAdded INTEGER, lastModified INTEGER);
INSERT INTO moz_places VALUES (1, 'http://www.example.com/', 'Example', 'moc.elpmaxe.www.', 12, 0, 1, NULL, 2000, 1360569600000000);
INSERT INTO moz_places VALUES (2, 'http://news.example.org/today', 'Today''s news', 'gro.elpmaxe.swen.', 5, 0, 1, NULL, 900, 1360569600000000);
INSERT INTO moz_places VALUES (3, 'http://www.search-toolbar.example/search?q=weather', 'Search', 'elpmaxe.rabloot-hcraes.www.', 3, 0, 0, NULL, 300, 1360483200000000);
INSERT INTO moz_historyvisits VALUES (1, 0, 1, 1360569600000000, 1, 1);
INSERT INTO moz_historyvisits VALUES (2, 1, 2, 1360569600000000, 1, 1);
INSERT INTO moz_historyvisits VALUES (3, 0, 3, 1360483200000000, 1, 2);
INSERT INTO moz_bookmarks VALUES (1, 2, NULL, 0, 0, '', 1330603200000000, 1330603200000000);
