# Part of `cmake --install`: writes the program's desktop entry for the prefix
# of this install and installs it. The Exec value is the installed program's
# path as one quoted argument, escaped as the Desktop Entry rules ask: inside
# the quotes a backslash before \ " ` $, then the string escape of every
# backslash, then %% for a per cent sign.
if(IS_ABSOLUTE "${ORLAVINE_ENTRY_BINDIR}")
  set(program "${ORLAVINE_ENTRY_BINDIR}/orlavine")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${ORLAVINE_ENTRY_BINDIR}/orlavine")
endif()
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "the install prefix holds a control character: ${program}")
endif()
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" exec "\"${quoted}\"")
string(REPLACE "%" "%%" exec "${exec}")
set(entry "${ORLAVINE_ENTRY_SCRATCH}/app.orlavine.desktop.desktop")
file(WRITE "${entry}" "[Desktop Entry]
Type=Application
Name=Orlavine
GenericName=Dictation
Comment=Dictation into any app
Exec=${exec}
Icon=app.orlavine.desktop
Terminal=false
Categories=Utility;Accessibility;
Keywords=dictation;speech;voice;
StartupWMClass=Orlavine
StartupNotify=false
")
if(IS_ABSOLUTE "${ORLAVINE_ENTRY_DATADIR}")
  set(applications "${ORLAVINE_ENTRY_DATADIR}/applications")
else()
  set(applications "${CMAKE_INSTALL_PREFIX}/${ORLAVINE_ENTRY_DATADIR}/applications")
endif()
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${entry}")
