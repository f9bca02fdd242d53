CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, baseDomain TEXT, name TEXT, value TEXT,
  host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER,
  isSecure INTEGER, isHttpOnly INTEGER);
INSERT INTO moz_cookies VALUES (1, 'example.com', 'id', 'abc123', '.example.com', '/', 1420070400, 1360569600000000, 1330603200000000, 0, 0);
INSERT INTO moz_cookies VALUES (2, 'search-toolbar.example', 'uid', '77ab', '.search-toolbar.example', '/', 1420070400, 1360483200000000, 1350000000000000, 0, 0);
INSERT INTO moz_cookies VALUES (3, 'ads.example.net', 'track', 'x9', '.ads.example.net', '/', 1420070400, 1360483200000000, 1350000000000000, 0, 0);
