# Writes the manual page quorvane.1 from the program's own help texts, so
# the page cannot disagree with `quorvane --help`.
#   cmake -DQUORVANE=<program> -DOUT=<quorvane.1> -P quorvane_manpage.cmake
function(_qv_help out_var)
  execute_process(COMMAND ${QUORVANE} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${QUORVANE} ${ARGN}: exit status ${rc}")
  endif()
  # roff: a backslash is \e; a line starting with . or ' is a request unless escaped.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

_qv_help(version --version)
string(STRIP "${version}" version)
_qv_help(main --help)
set(page ".TH QUORVANE 1 \"\" \"${version}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\nquorvane \\- Level-1A scene to Level-1B product with libquorvane\n")
string(APPEND page ".SH DESCRIPTION\n.nf\n${main}.fi\n.SH COMMANDS\n")
foreach(cmd demo synth process info)
  _qv_help(help ${cmd} --help)
  string(APPEND page ".SS ${cmd}\n.nf\n${help}.fi\n")
endforeach()
string(APPEND page ".SH SEE ALSO\ndocs/processing-program.md in the libquorvane sources.\n")
file(WRITE "${OUT}" "${page}")
