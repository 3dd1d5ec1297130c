# cmake -DSOURCE=... -DOUTPUT=... [-DGROFF=groff] -P dos-text.cmake
# Writes SOURCE to OUTPUT with DOS line ends, so that any Windows editor
# shows it as lines. With GROFF set, SOURCE is a manual page, formatted
# first as plain text (no bold or underline by overstriking).
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${SOURCE}
    OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "groff could not format ${SOURCE}")
  endif()
else()
  file(READ ${SOURCE} text)
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
