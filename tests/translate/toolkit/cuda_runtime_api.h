// marks a toolkit include folder in the driver test
