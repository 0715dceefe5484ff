// The text file of a logger's configuration, read and written by sections
// as the events texts are (eventstext.h).
#pragma once
#include <string>

// The section read and write of eventstext.h on a file that may lie on
// another machine: the file is read locally, and when it cannot be opened
// there (-2) and a server is named, through the server's file requests
// (remotelog.h; 8-bit files, a UNC path loses its server part). The remote
// write builds the new file locally and writes it back to the server in
// pieces. Results as ReadTextSection and WriteTextSection.
int ReadTextSectionFrom(const char* server, const std::string& path, const char* name, char* buffer, int* size);
int WriteTextSectionTo(const char* server, const std::string& path, const std::string& header, const char* text);

// The file is "<name>_<number>.txt" (in the
// current directory, the configuration's "LOGGERS") when the server is this
// machine or a pipe server, else
// "\\<server>\CDX_CURRENT_CONFIG\LOGGERS\<name>_<number>.txt" through the
// server. A name that is empty or holds '/', '\' or ".." is refused (-1,
// error 123). Results as ReadTextSection and WriteTextSection.
int LoggerText_Read(const char* server, const char* loggerName, int loggerNumber, const char* section, char* buffer,
                    int* size);
int LoggerText_Write(const char* server, const char* loggerName, int loggerNumber, const char* section,
                     const char* text);
