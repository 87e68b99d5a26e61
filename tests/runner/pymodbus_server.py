#!/usr/bin/python3
"""A Modbus TCP server of pymodbus for the tests: units answering the 49 holding registers from
0x4010 with the words the test gives, in pymodbus's RTU framer over TCP or its socket (MBAP)
framer, on a free port of 127.0.0.1 that it prints once it listens."""
import argparse
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

FIRST_REGISTER = 0x4010


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--framer", choices=["rtu", "socket"], required=True)
    # UNIT=W0,W1,...: the words of one unit from 0x4010 on; repeatable
    parser.add_argument("--unit", action="append", required=True)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)

    units = {}
    for given in args.unit:
        unit, words = given.split("=", 1)
        values = [int(w) for w in words.split(",")]
        block = ModbusSequentialDataBlock(FIRST_REGISTER, values)
        units[int(unit)] = ModbusSlaveContext(hr=block, zero_mode=True)
    context = ModbusServerContext(slaves=units, single=False)
    framer = ModbusRtuFramer if args.framer == "rtu" else ModbusSocketFramer

    async def serve():
        server = ModbusTcpServer(context, framer=framer, address=("127.0.0.1", 0),
                                 defer_start=False, ignore_missing_slaves=True)
        task = asyncio.ensure_future(server.serve_forever())
        await server.serving
        port = server.server.sockets[0].getsockname()[1]
        print(f"listening on {port}", flush=True)
        await task

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
