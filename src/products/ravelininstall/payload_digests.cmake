# Writes the digests of the installer's payload into OUT: one line "<resource name> <SHA-256
# hex>" for each name of NAMES (comma-separated), whose file is the variable of that name.
string(REPLACE "," ";" names "${NAMES}")
set(text "")
foreach(name IN LISTS names)
  file(SHA256 ${${name}} digest)
  string(APPEND text "${name} ${digest}\n")
endforeach()
file(WRITE ${OUT} "${text}")
