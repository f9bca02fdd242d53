-- Safari 5.1 for Windows: the CFNetwork URL cache (Cache.db) in its own schema. The bodies of
-- the cached responses (receiver_data) make it about 5.6 MB.
CREATE TABLE cfurl_cache_schema_version(schema_version INTEGER);
INSERT INTO cfurl_cache_schema_version VALUES (202);
CREATE TABLE cfurl_cache_response(entry_ID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,
  version INTEGER, hash_value INTEGER, storage_policy INTEGER, request_key TEXT UNIQUE,
  time_stamp NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE cfurl_cache_blob_data(entry_ID INTEGER PRIMARY KEY, response_object BLOB,
  request_object BLOB, proto_props BLOB, user_info BLOB);
CREATE TABLE cfurl_cache_receiver_data(entry_ID INTEGER PRIMARY KEY, receiver_data BLOB);
CREATE INDEX request_key_index ON cfurl_cache_response(request_key);
CREATE INDEX time_stamp_index ON cfurl_cache_response(time_stamp);
CREATE INDEX proto_props_index ON cfurl_cache_blob_data(entry_ID);
CREATE INDEX receiver_data_index ON cfurl_cache_receiver_data(entry_ID);
INSERT INTO cfurl_cache_response (entry_ID, version, hash_value, storage_policy, request_key, time_stamp) VALUES
  (1, 0, 1183402394, 0, 'http://www.example.com/', '2013-02-11 08:00:00'),
  (2, 0, -204883671, 0, 'http://www.example.com/img/logo.png', '2013-02-11 08:00:01'),
  (3, 0, 922513360, 0, 'http://photos.example.com/gallery/autumn.jpg', '2013-02-10 19:20:00'),
  (4, 0, -1774090127, 0, 'http://video.example.com/clip-preview.jpg', '2013-02-09 21:05:00'),
  (5, 0, 301957742, 0, 'http://shop.example.net/catalog-spring.pdf', '2013-02-08 14:45:00');
INSERT INTO cfurl_cache_blob_data (entry_ID, response_object, request_object, proto_props, user_info)
  SELECT entry_ID, CAST('HTTP/1.1 200 OK' AS BLOB), CAST('GET ' || request_key AS BLOB), NULL, NULL
  FROM cfurl_cache_response;
-- Bodies of 12 KB, 6 KB, 1.5 MB, 2 MB and 2 MB, made of a repeated two-byte pattern.
INSERT INTO cfurl_cache_receiver_data (entry_ID, receiver_data) VALUES
  (1, CAST(replace(hex(zeroblob(6144)), '00', '<p') AS BLOB)),
  (2, CAST(replace(hex(zeroblob(3072)), '00', 'PN') AS BLOB)),
  (3, CAST(replace(hex(zeroblob(786432)), '00', 'JF') AS BLOB)),
  (4, CAST(replace(hex(zeroblob(1048576)), '00', 'JP') AS BLOB)),
  (5, CAST(replace(hex(zeroblob(1048576)), '00', 'PD') AS BLOB));
