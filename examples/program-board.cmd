@echo off
rem program-board.cmd: give the board on the bench the next MAC address.
rem
rem Copy it to the station and set the names below (or set them in the
rem environment): STATION, the folder that holds MAC.DAT (a \\server\share
rem folder too: the batch maps it to a drive letter while it runs);
rem PROGRAM, the command that writes an address into the board (it gets
rem the twelve digits after its own arguments; a batch file works too);
rem MACINC, the command that runs macinc.exe, by default the one beside
rem this batch. PROGRAM and MACINC are command lines, as typed at a prompt:
rem a path with spaces goes in quotes, arguments follow it. Run it once per
rem board; it exits 0 only when the board got an address of its own. Each
rem try leaves a line in the board log station.log beside MAC.DAT.
setlocal
if not defined STATION set "STATION=S:\station"
if not defined PROGRAM set "PROGRAM=flash-mac"
if not defined MACINC set MACINC="%~dp0macinc.exe"
rem How long a station waits for another one's turn, in seconds.
if not defined STATION_WAIT set "STATION_WAIT=60"
rem Below how many addresses left before MAC.DAT.last each board's line
rem says how many.
if not defined STATION_WARN set "STATION_WARN=100"

call :whole_number STATION_WAIT
if errorlevel 1 exit /b 2
call :whole_number STATION_WARN
if errorlevel 1 exit /b 2

rem pushd, unlike cd, maps a \\server\share folder to a drive letter; popd
rem gives it back. A failed one would leave the batch where it started.
pushd "%STATION%"
if errorlevel 1 (
    echo cannot go to the station folder %STATION%
    exit /b 1
)
call :board
set "status=%errorlevel%"
popd
exit /b %status%

:board
rem A programmer that cannot be started would cost an address per board.
call :startable %PROGRAM%
if defined startable goto program_found
echo PROGRAM cannot be started: %first%: set PROGRAM to the command that programs a board
exit /b 2
:program_found
set "host=%COMPUTERNAME: =_%"
set "user=%USERNAME: =_%"
set "now=%TIME::=%"
set "holder=%host%.%now: =0%.%RANDOM%%RANDOM%"
set "holder=%holder:,=%"

rem The turn covers the reads of MAC.DAT before and after the run. The
rem counter only ever moves on by one per run, so if it moved by exactly
rem one between them, that move was this station's own run, whatever else
rem runs macinc on the counter (another station whose turn was removed by
rem hand, a jig); else the address read back may be another run's, and is
rem skipped.
call :take_turn
if errorlevel 1 exit /b 2
call :read_address MAC.DAT before
rem Not through call, which in wine's cmd turns every failure into 1.
%MACINC%
set "status=%errorlevel%"
set "addr="
set "left="
if "%status%"=="0" call :read_back
call :give_back

if "%status%"=="0" goto read_back_checked
set "why=macinc ended with status %status%: stop and look"
if "%status%"=="65" set "why=MAC.DAT holds no clean address: fix it by hand"
if "%status%"=="66" set "why=MAC.DAT is missing or cannot be read: check the folder"
if "%status%"=="69" set "why=block used up: stop the line"
if "%status%"=="71" set "why=the counter's lock could not be taken: try again"
if "%status%"=="73" set "why=macinc refused the counter as it stands, as its line above says: fix that first"
if "%status%"=="74" set "why=MAC.DAT could not be read: check the disk or the share"
if "%status%"=="255" set "why=the address is not known to be on disk; it is skipped: run again"
if "%status%"=="9009" set "why=macinc.exe was not found: set MACINC to it, in quotes"
echo %why%
call :log - status-%status%
exit /b %status%

:read_back_checked
if defined addr goto read_back_clean
set "why=MAC.DAT did not read back as an address"
echo %why%: board not programmed
call :log - skipped
exit /b 1
:read_back_clean
if not defined before goto in_between
set /a "low=0x%before:~6%+1, carry=low>>24, low&=0xFFFFFF, high=0x%before:~0,6%+carry"
set /a "high&=0xFFFFFF, addr_low=0x%addr:~6%, addr_high=0x%addr:~0,6%"
if %low%==%addr_low% if %high%==%addr_high% goto moved_once
:in_between
if not defined before set "before=what was not an address"
set "why=another run came in between: MAC.DAT went from %before% to %addr%"
echo %why%; this run's address is skipped, board not programmed
call :log - skipped
exit /b 1

:moved_once
call %PROGRAM% %addr%
if not errorlevel 1 goto programmed
echo programming failed: address %addr% is skipped, board not programmed
set "why=programming failed"
call :log %addr% skipped
exit /b 1
:programmed
set "line=board programmed with %addr%"
if not defined left goto say_programmed
if %left% geq 0 if %left% lss %STATION_WARN% set "line=%line%; addresses left in the block: %left%"
:say_programmed
echo %line%
set "why="
call :log %addr% programmed
exit /b 0

rem The address read back, and how many are left before MAC.DAT.last (set
rem /a counts in 32 bits: the six high digits and the six low ones apart,
rem and none counted past 63 times 16777216, more than STATION_WARN can be).
:read_back
call :read_address MAC.DAT addr
if not defined addr exit /b
if not exist MAC.DAT.last exit /b
call :read_address MAC.DAT.last last
if not defined last exit /b
set /a "high=0x%last:~0,6%-0x%addr:~0,6%"
if %high% lss 0 exit /b
if %high% geq 63 exit /b
set /a "left=0x%last:~6%-0x%addr:~6%+high*16777216"
exit /b

rem The variable named %1 as a whole number of at most nine digits, its
rem leading zeros dropped (cmd takes 010 for octal); else a line and 1.
:whole_number
set "number="
call set "number=%%%1%%"
set "digits=%number%#"
for /f "delims=0123456789" %%x in ("%digits%") do set "digits=%%x"
if not "%digits%"=="#" goto not_whole
set "digits=%number%##########"
if "%digits:~0,1%"=="#" goto not_whole
if not "%digits:~9,1%"=="#" goto not_whole
:drop_zero
if not "%number:~0,1%"=="0" goto whole
if "%number%"=="0" goto whole
set "number=%number:~1%"
goto drop_zero
:whole
set "%1=%number%"
exit /b 0
:not_whole
echo %1 is not a whole number: %number%
exit /b 1

rem Whether the first word of PROGRAM, %1, names a program or batch file:
rem as cmd looks for it, in this folder and then on PATH, with the
rem extensions of PATHEXT.
:startable
set "first=%~1"
set "startable="
if not defined first exit /b
for %%e in ("" %PATHEXT%) do call :program_file "%~1%%~e"
for %%e in ("" %PATHEXT%) do for %%p in ("%~1%%~e") do if not "%%~$PATH:p"=="" set "startable=1"
exit /b
rem A file, not a folder (whose attributes start with d).
:program_file
if not exist "%~1" exit /b
set "attr=%~a1"
if not "%attr:~0,1%"=="d" set "startable=1"
exit /b

rem The station lock is the folder station.turn: the station that makes it
rem has the turn. Making a folder is one step that only one station can
rem win, on a local disk and on a share alike, and Linux stations
rem (program-board.sh) take their turns on the same folder. The station
rem puts a file named for itself in it (its computer, the time and a
rem random number), and removes the folder only while that file is still
rem there, so that a turn removed by hand and taken by another station
rem stays that station's. A batch cut off in its turn (a closed window, a
rem power cut) leaves the folder, and the next station waits STATION_WAIT
rem seconds and says what to do.
rem A mkdir that succeeds may leave errorlevel as it was: "(call )" clears
rem it first. What stands in the way is told by its attributes: "d..." for
rem a folder, none where there is nothing.
:take_turn
set "waited=0"
set "vanished=0"
:try_turn
(call )
mkdir station.turn 2>nul
if not errorlevel 1 goto turn_made
set "attr="
for %%i in (station.turn) do set "attr=%%~ai"
if defined attr if "%attr:~0,1%"=="d" goto turn_busy
if defined attr goto turn_not_ours
rem Gone again at once, or it cannot be made at all: one more try tells.
set /a vanished+=1
if %vanished% lss 2 goto try_turn
echo cannot make station.turn in %STATION%: check the folder's permissions, and that nothing else there has that name
exit /b 2
:turn_not_ours
echo station.turn in %STATION% is not a station's folder: remove it
exit /b 2
:turn_busy
if %waited% geq %STATION_WAIT% goto turn_stale
if %waited%==0 echo waiting for another station's turn on station.turn
ping -n 2 127.0.0.1 >nul
set /a waited+=1
goto try_turn
:turn_stale
echo station.turn has stood for %waited% s: if the station named in it is stuck, remove the folder station.turn in %STATION% (a station still in its turn then skips its address; none reaches two boards)
exit /b 2
:turn_made
(call )
>"station.turn\%holder%" echo %host% %user%
if errorlevel 1 goto turn_unwritten
set "turn=1"
exit /b 0
:turn_unwritten
rmdir station.turn
echo cannot write in station.turn in %STATION%: check the folder's permissions
exit /b 2

:give_back
if not defined turn exit /b
set "turn="
if not exist "station.turn\%holder%" exit /b
del "station.turn\%holder%"
rmdir station.turn 2>nul
exit /b

rem The address in the file %1 as the tool reads it, into the variable %2,
rem or nothing: the first word's first twelve characters, upper case,
rem where they are twelve hex digits. A UTF-8 byte-order mark comes through
rem for /f as one character or three, by the code page, so those are
rem skipped where the word does not start with the address. The word goes
rem through set only in quotes, and quotes in it are dropped first, so that
rem nothing in the file is taken for a command. A read may meet a sharing
rem violation for a moment while a station elsewhere replaces the file, so
rem it is tried up to five times.
:read_address
set "%2="
if not exist "%~1" exit /b
set "tries=0"
:read_again
set "token="
for /f "usebackq" %%a in ("%~1") do if not defined token set "token=%%a"
if defined token goto read_done
set /a tries+=1
if %tries% geq 5 exit /b
ping -n 2 127.0.0.1 >nul
goto read_again
:read_done
set "token=%token:"=%"
set "word=%token:~0,12%"
call :hex_word
if not defined word set "word=%token:~1,12%"
if not defined word call :hex_word
if not defined word set "word=%token:~3,12%"
if not defined word call :hex_word
if defined word set "%2=%word%"
exit /b

:hex_word
set "rest="
for /f "delims=0123456789ABCDEFabcdef" %%x in ("%word%#") do set "rest=%%x"
if not "%rest%"=="#" goto not_hex
set "rest=%word%############"
if not "%rest:~12,1%"=="#" goto not_hex
if "%rest:~11,1%"=="#" goto not_hex
set "word=%word:a=A%"
set "word=%word:b=B%"
set "word=%word:c=C%"
set "word=%word:d=D%"
set "word=%word:e=E%"
set "word=%word:f=F%"
exit /b
:not_hex
set "word="
exit /b

rem One line per try in station.log, under the turn: the time (ISO 8601,
rem local with its offset), host, user, the address %1 or "-", the outcome
rem %2 (programmed, skipped, status-N) and why. DOS text, as
rem program-board.sh writes it.
:log
call :now
set "line=%now% %host% %user% %1 %2"
if defined why set "line=%line% %why%"
call :take_turn
if errorlevel 1 goto log_not_written
(call )
>>station.log echo %line%
if errorlevel 1 echo cannot add to the board log station.log in %STATION%: %line%
call :give_back
exit /b 0
:log_not_written
echo board log not written: %line%
exit /b 0

rem The time from wmic, yyyymmddHHMMSS.ffffff+MMM with the offset in
rem minutes (wine writes fewer digits), where Windows still has it; else
rem from PowerShell.
:now
set "now="
for /f "skip=1" %%t in ('wmic os get localdatetime 2^>nul') do if not defined now set "now=%%t"
if defined now goto now_from_wmic
for /f %%t in ('powershell -NoProfile -NonInteractive -Command "Get-Date -Format yyyy-MM-ddTHH:mm:sszzz" 2^>nul') do set "now=%%t"
if not defined now set "now=-"
exit /b
:now_from_wmic
set "offset=0"
set "at=22"
:offset_digit
call set "digit=%%now:~%at%,1%%"
for %%d in (0 1 2 3 4 5 6 7 8 9) do if "%digit%"=="%%d" goto offset_more
goto offset_done
:offset_more
set /a "offset=offset*10+digit, at+=1"
if %at% lss 26 goto offset_digit
:offset_done
set /a "hours=offset/60, minutes=offset%%60"
set "hours=0%hours%"
set "minutes=0%minutes%"
set "now=%now:~0,4%-%now:~4,2%-%now:~6,2%T%now:~8,2%:%now:~10,2%:%now:~12,2%%now:~21,1%%hours:~-2%:%minutes:~-2%"
exit /b
