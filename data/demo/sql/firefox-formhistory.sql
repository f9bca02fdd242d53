CREATE TABLE moz_formhistory (id INTEGER PRIMARY KEY, fieldname TEXT NOT NULL, value TEXT NOT NULL,
  timesUsed INTEGER, firstUsed INTEGER, lastUsed INTEGER);
INSERT INTO moz_formhistory VALUES (1, 'q', 'weather tomorrow', 3, 1350000000000000, 1360483200000000);
INSERT INTO moz_formhistory VALUES (2, 'email', 'user@example.com', 1, 1350000000000000, 1350000000000000);
