@echo off
rem program-board.cmd: give the board on the bench the next MAC address.
rem
rem Copy it to the station and set the names below (or set them in the
rem environment): STATION, the folder that holds MAC.DAT; PROGRAM, the
rem command that writes an address into the board (it gets the twelve
rem digits after its own arguments; a batch file works too); MACINC, the
rem command that runs macinc.exe, by default the one beside this batch.
rem PROGRAM and MACINC are command lines, as typed at a prompt: a path with
rem spaces goes in quotes, arguments follow it. Run it once per board; it
rem exits 0 only when the board got an address of its own.
setlocal
if not defined STATION set "STATION=S:\station"
if not defined PROGRAM set "PROGRAM=flash-mac"
if not defined MACINC set MACINC="%~dp0macinc.exe"
rem How long a station waits for another one's turn, in seconds.
if not defined STATION_WAIT set "STATION_WAIT=60"

rem A failed cd would leave the batch wherever it was started. For a
rem \\server\share folder use pushd, which maps a drive letter.
cd /d "%STATION%"
if errorlevel 1 (
    echo cannot go to the station folder %STATION%
    exit /b 1
)

rem The station lock is the folder station.turn: the station that makes it
rem has the turn, across the run and the read back, so that the address
rem read back is the one this run produced while other stations run too.
rem Making a folder is one step that only one station can win, on a local
rem disk and on a share alike, and Linux stations (program-board.sh) take
rem their turns on the same folder. It is removed again at once; a batch
rem cut off in between (a closed window, a power cut) leaves it, and the
rem next station waits STATION_WAIT seconds and says what to do.
rem A mkdir that succeeds may leave errorlevel as it was: "(call )" clears
rem it first. What stands in the way is told by its attributes: "d..." for
rem a folder, none where there is nothing.
set "waited=0"
set "vanished=0"
:take_turn
(call )
mkdir station.turn 2>nul
if not errorlevel 1 goto turn_taken
set "attr="
for %%i in (station.turn) do set "attr=%%~ai"
if defined attr if "%attr:~0,1%"=="d" goto busy
if defined attr goto not_ours
rem Gone again at once, or it cannot be made at all: one more try tells.
set /a vanished+=1
if %vanished% lss 2 goto take_turn
echo cannot make station.turn in %STATION%: check the folder's permissions, and that nothing else there has that name
exit /b 2
:not_ours
echo station.turn in %STATION% is not a station's folder: remove it
exit /b 2
:busy
if %waited% geq %STATION_WAIT% (
    echo station.turn has stood for %waited% s: if no station is at this counter now, remove the folder station.turn in %STATION%
    exit /b 2
)
if %waited%==0 echo waiting for another station's turn on station.turn
ping -n 2 127.0.0.1 >nul
set /a waited+=1
goto take_turn

:turn_taken
set "status="
set "addr="
call :advance
rmdir station.turn

if "%status%"=="0" goto program
set "line=macinc ended with status %status%: stop and look"
if "%status%"=="65" set "line=MAC.DAT holds no clean address: fix it by hand"
if "%status%"=="66" set "line=MAC.DAT is missing or cannot be read: check the folder"
if "%status%"=="69" set "line=block used up: stop the line"
if "%status%"=="71" set "line=the counter's lock could not be taken: try again"
if "%status%"=="73" set "line=MAC.DAT cannot be replaced: check its permissions and links"
if "%status%"=="74" set "line=MAC.DAT could not be read: check the disk or the share"
if "%status%"=="255" set "line=the address is not known to be on disk; it is skipped: run again"
if "%status%"=="9009" set "line=macinc.exe was not found: set MACINC to it, in quotes"
echo %line%
exit /b %status%

:program
rem Twelve characters, or nothing reaches the board.
if not defined addr goto unread
if "%addr:~11,1%"=="" goto unread
call %PROGRAM% %addr%
if errorlevel 1 (
    echo programming failed: address %addr% is skipped, board not programmed
    exit /b 1
)
echo board programmed with %addr%
exit /b 0

:unread
echo MAC.DAT did not read back as an address: board not programmed
exit /b 1

rem The read may meet a sharing violation for a moment while a station
rem elsewhere replaces MAC.DAT, so it clears addr first and tries up to
rem five times.
:advance
rem Not through call, which in wine's cmd turns every failure into 1.
%MACINC%
set "status=%errorlevel%"
if not "%status%"=="0" exit /b
set "tries=0"
:read
set "addr="
for /f "usebackq" %%a in ("MAC.DAT") do if not defined addr set "addr=%%a"
if defined addr (
    set "addr=%addr:~0,12%"
    exit /b
)
set /a tries+=1
if %tries% geq 5 exit /b
ping -n 2 127.0.0.1 >nul
goto read
