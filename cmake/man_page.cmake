# Writes a program's man page with help2man from its --help and --version, with the sections of
# INCLUDE (a help2man include file; @DATADIR@ in it becomes the installed data folder). For
# ostrel-cli the commands' own --help go verbatim into COMMANDS, the examples and the exit
# statuses into their sections.
# Run with -DHELP2MAN= -DPROGRAM= -DNAME= -DSUMMARY= -DVERSION= -DINCLUDE= -DDATADIR=
# -DOUTPUT= (the .1.gz to write).

function(help_of out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "${PROGRAM}" "${NAME}" help "${help}")
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

# roff: a backslash is \e, and a line may not start with a dot or an apostrophe.
function(roff_verbatim out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

# The lines after HEADING up to the next blank line.
function(block_after out heading text)
  string(REGEX MATCH "\n${heading}\n([^\n]+\n)+" block "${text}")
  string(REGEX REPLACE "^\n${heading}\n" "" block "${block}")
  string(STRIP "${block}" block)
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

# COMMANDS, EXIT STATUS and EXAMPLES of ostrel-cli, from its --help texts.
function(cli_sections out)
  help_of(main)
  block_after(examples "Examples:" "${main}")
  block_after(statuses "Exit status:" "${main}")
  string(REGEX REPLACE "\n +" "\n" examples "${examples}")
  roff_verbatim(examples "${examples}")
  string(REGEX REPLACE "(^|\n) *([0-9]+)  +" "\\1.TP\n.B \\2\n" statuses "${statuses}")
  set(sections "[COMMANDS]\n")
  foreach(command flash map tftpd)
    help_of(help ${command})
    string(REGEX REPLACE "\nExit status:\n.*" "" help "${help}") # once, in EXIT STATUS
    string(REGEX REPLACE "\nExamples:\n([^\n]+\n)+" "" help "${help}") # once, in EXAMPLES
    roff_verbatim(help "${help}")
    string(APPEND sections ".SS ${command}\n${help}")
  endforeach()
  string(APPEND sections "[EXIT STATUS]\n.PD 0\n${statuses}\n.PD\n[=EXAMPLES]\n${examples}")
  set(${out} "${sections}" PARENT_SCOPE)
endfunction()

set(sections "")
if(NAME STREQUAL "ostrel-cli")
  cli_sections(sections)
endif()
file(READ ${INCLUDE} fixed)
string(CONFIGURE "${fixed}" fixed @ONLY)
set(include_file ${OUTPUT}.include)
file(WRITE ${include_file} "${sections}${fixed}")

get_filename_component(page ${OUTPUT} NAME_WLE) # NAME.1
get_filename_component(folder ${OUTPUT} DIRECTORY)
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --version-string=${VERSION} --include=${include_file}
          "--name=${SUMMARY}" --output=${folder}/${page} ${PROGRAM}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nf ${folder}/${page} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${include_file})
