# Writes ostrel-cli's man page with help2man from its --help; the commands' own --help go
# verbatim into COMMANDS, the examples and the exit statuses into their sections.
# Run with -DHELP2MAN= -DPROGRAM= -DVERSION= -DOUTPUT= (the .1.gz to write).

function(help_of out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "${PROGRAM}" "ostrel-cli" help "${help}")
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

help_of(main)
block_after(examples "Examples:" "${main}")
block_after(statuses "Exit status:" "${main}")
string(REGEX REPLACE "\n +" "\n" examples "${examples}")
roff_verbatim(examples "${examples}")
string(REGEX REPLACE "(^|\n) *([0-9]+)  +" "\\1.TP\n.B \\2\n" statuses "${statuses}")

set(include_file ${OUTPUT}.include)
file(WRITE ${include_file} "[COMMANDS]\n")
foreach(command flash tftpd)
  help_of(help ${command})
  string(REGEX REPLACE "\nExit status:\n.*" "" help "${help}") # once, in EXIT STATUS
  roff_verbatim(help "${help}")
  file(APPEND ${include_file} ".SS ${command}\n${help}")
endforeach()
file(APPEND ${include_file} "[EXIT STATUS]\n.PD 0\n${statuses}\n.PD\n[=EXAMPLES]\n${examples}")

get_filename_component(page ${OUTPUT} NAME_WLE) # ostrel-cli.1
get_filename_component(folder ${OUTPUT} DIRECTORY)
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --version-string=${VERSION} --include=${include_file}
          "--name=flash a boot loader or firmware image into an ar7240 router"
          --output=${folder}/${page} ${PROGRAM}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nf ${folder}/${page} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${include_file})
