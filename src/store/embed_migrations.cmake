# cmake -D OUTPUT=<file.cpp> -D INPUTS=<a.sql|b.sql|...> -P embed_migrations.cmake
# Writes EmbeddedMigrations() holding every input as a raw string literal,
# in the order given (sorted by the caller).
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(body "")
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME)
  file(READ ${input} sql)
  string(FIND "${sql}" ")sql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw-string terminator )sql\"")
  endif()
  string(APPEND body "    {\"migrations/${name}\", R\"sql(${sql})sql\"},\n")
endforeach()
file(WRITE ${OUTPUT}
"// Generated from src/store/migrations/*.sql by embed_migrations.cmake.\n"
"#include \"store/migrate.h\"\n\n"
"namespace tavrel::store {\n\n"
"std::span<const Migration> EmbeddedMigrations() {\n"
"  static constexpr Migration kFiles[] = {\n"
"${body}"
"  };\n"
"  return kFiles;\n"
"}\n\n"
"}  // namespace tavrel::store\n")
