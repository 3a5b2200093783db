; The Windows installer, ostrel-setup-VERSION.exe: both programs under Program Files, a Start
; menu shortcut for the window program, an "Apps & features" entry with its uninstaller.
; makensis -DVERSION=1.2.3 -DSTAGE=FOLDER -DICON=ostrel.ico -DPICTURE=finish.bmp
;          -DLAYOUTS=layouts.nsh -DOUTFILE=ostrel-setup-1.2.3.exe ostrel.nsi
; FOLDER holds ostrel.exe, ostrel-cli.exe, README.txt, LICENSE.txt and COPYRIGHT.txt;
; layouts.nsh the macros InstallLayouts and RemoveLayouts, which name each layout file;
; finish.bmp the last page's picture (make_installer_picture.py).
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include "${LAYOUTS}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ostrel"
!define PUBLISHER "ostrel developers"

Name "ostrel ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\ostrel"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "ostrel"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "ostrel ${VERSION} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 ${PUBLISHER}. License GPL-3.0-or-later."

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${PICTURE}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\ostrel.exe"
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "ostrel"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${STAGE}\ostrel.exe"
  File "${STAGE}\ostrel-cli.exe"
  File "${STAGE}\README.txt"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\COPYRIGHT.txt"
  SetOutPath "$INSTDIR\layouts"
  !insertmacro InstallLayouts
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\ostrel.lnk" "$INSTDIR\ostrel.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "ostrel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ostrel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\ostrel.lnk"
  Delete "$INSTDIR\ostrel.exe"
  Delete "$INSTDIR\ostrel-cli.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\COPYRIGHT.txt"
  !insertmacro RemoveLayouts
  RMDir "$INSTDIR\layouts"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The folder ostrel.exe made for the TFTP server, while it is empty; the user's settings,
  ; backups and files stay.
  SetShellVarContext current
  RMDir "$LOCALAPPDATA\ostrel\tftp"
  RMDir "$LOCALAPPDATA\ostrel"
SectionEnd
