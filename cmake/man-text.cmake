# cmake -DGROFF=... -DPAGE=wrpjoin.1 -DTEXT=wrpjoin.txt -P man-text.cmake: the man
# page as plain ASCII text on 78 columns with CR LF line ends, for the Windows zip,
# where man cannot run and Notepad opens it. No bold, underline or escape
# sequences, and nothing from the builder's locale, terminal or groff settings
# reaches the text, so that every builder makes the same bytes.
cmake_policy(VERSION 3.25)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C --unset=GROFF_TYPESETTER
    --unset=GROFF_TMAC_PATH --unset=GROFF_FONT_PATH --unset=GROFF_BIN_PATH
    "${GROFF}" -man -Tascii -P-cbou -rLL=78n -rLT=78n "${PAGE}"
  OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR errors)
  message(FATAL_ERROR "groff could not render ${PAGE} (status ${status}): ${errors}")
endif()
if(text MATCHES "[^\n -~]")
  message(FATAL_ERROR "groff rendered ${PAGE} with a character other than printable ASCII")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TEXT}" "${text}")
