import { beforeEach, describe, expect, it, vi } from 'vitest';
import { observabilityService } from '@/services/observability.service';
import {
  ErrorCode,
  errorHandler,
  getErrorCategory,
  getErrorDefinition,
  getErrorMessage,
  OrvaneError,
  qualifiesForReport,
  safeCause,
  SENTRY_DEDUP_MAX_ENTRIES,
  SENTRY_DEDUP_TTL_MS,
  SystemError,
  toOrvaneError,
} from './index';
import { ERROR_REGISTRY } from './error-registry';

describe('error model', () => {
  beforeEach(() => {
    errorHandler.sentFingerprints.clear();
    vi.useRealTimers();
  });

  it('has 78 codes, each with a registry entry in its category', () => {
    const codes = Object.values(ErrorCode);
    expect(codes).toHaveLength(78);
    for (const code of codes) expect(ERROR_REGISTRY[code]?.code).toBe(code);
    expect(getErrorCategory('ERR_6001')).toBe('auth');
    expect(getErrorCategory('ERR_X001')).toBe('system');
    expect(getErrorCategory('ERR_0001')).toBe('system');
    expect(getErrorDefinition('ERR_4242')).toMatchObject({ code: 'ERR_9001', userMessage: 'Erro desconhecido', severity: 'critical' });
    expect(getErrorDefinition('ERR_2003')).toMatchObject({ severity: 'high', category: 'upload', technicalMessage: 'Upload was aborted' });
  });

  it('derives severity, hint, JSON form and text form', () => {
    const cause = new Error('boom');
    const e = new OrvaneError({ code: ErrorCode.VALIDATION_FILE_TOO_LARGE, message: 'too big', cause });
    expect(e.severity).toBe('low');
    expect(e.recoveryHint).toBe('Corrija os dados e tente novamente');
    expect(e.recoverable).toBe(true);
    expect(Object.keys(e.toJSON())).toEqual([
      'name', 'code', 'category', 'message', 'userMessage', 'context', 'recoverable', 'retryable', 'timestamp', 'stack', 'cause',
    ]);
    expect(e.toJSON().cause).toEqual({ name: 'Error', message: 'boom', stack: cause.stack });
    expect(String(e)).toBe('[OrvaneError ERR_1002] too big');
    expect(new OrvaneError({ code: ErrorCode.QUEUE_FULL, message: 'q' }).recoveryHint).toBe('Tente novamente');
  });

  it('converts outside values to system errors', () => {
    expect(toOrvaneError('texto')).toMatchObject({ name: 'SystemError', message: 'texto', code: 'ERR_9001', recoverable: false });
    const appError = { Database: 'x' };
    expect(toOrvaneError(appError)).toMatchObject({ message: 'Unknown error occurred', context: { originalError: appError } });
    const err = new TypeError('t');
    expect(toOrvaneError(err).cause).toBe(err);
  });

  it('reports a failure once per 15 minutes but notifies every time', () => {
    vi.useFakeTimers();
    const capture = vi.spyOn(observabilityService, 'captureException');
    const notify = vi.fn();
    errorHandler.setNotificationCallback(notify);
    errorHandler.handle(new SystemError('Upload 7c9e6679-7425-40de-944b-e07fc1f90ae7 falhou'), { logToConsole: false });
    errorHandler.handle(new SystemError('Upload 16fd2706-8baf-433b-82eb-8c7fada847da falhou'), { logToConsole: false });
    expect(capture).toHaveBeenCalledTimes(1);
    expect(notify).toHaveBeenCalledTimes(2);
    expect(notify).toHaveBeenLastCalledWith('Erro desconhecido\nTente novamente ou contate o suporte', 'error');
    vi.advanceTimersByTime(SENTRY_DEDUP_TTL_MS);
    errorHandler.handle(new SystemError('Upload 16fd2706-8baf-433b-82eb-8c7fada847da falhou'), { logToConsole: false });
    expect(capture).toHaveBeenCalledTimes(2);
    errorHandler.setNotificationCallback(undefined);
  });

  it('normalises long numbers but not 9-digit ones in the fingerprint', () => {
    const capture = vi.spyOn(observabilityService, 'captureException');
    const opts = { logToConsole: false, showUserNotification: false };
    errorHandler.handle('id 1234567890 x', opts);
    errorHandler.handle('id 9876543210 x', opts);
    errorHandler.handle('id 123456789 x', opts);
    errorHandler.handle('id 987654321 x', opts);
    expect(capture).toHaveBeenCalledTimes(3);
  });

  it('evicts the oldest fingerprint past 500 entries', () => {
    const opts = { logToConsole: false, showUserNotification: false };
    vi.spyOn(observabilityService, 'captureException');
    for (let i = 0; i <= SENTRY_DEDUP_MAX_ENTRIES; i++) errorHandler.handle(`falha ${i}`, opts);
    expect(errorHandler.sentFingerprints.size).toBe(SENTRY_DEDUP_MAX_ENTRIES);
    expect(errorHandler.sentFingerprints.has('ERR_9001:falha 0')).toBe(false);
    expect(errorHandler.sentFingerprints.has('ERR_9001:falha 500')).toBe(true);
  });

  it.each([
    [new OrvaneError({ code: ErrorCode.UPLOAD_S3_ERROR, message: 'x' }), false],
    [new OrvaneError({ code: ErrorCode.SYSTEM_CRITICAL, message: 'x' }), true],
    [new OrvaneError({ code: ErrorCode.UPLOAD_ABORTED, message: 'x', recoverable: false }), false],
    [new OrvaneError({ code: ErrorCode.VALIDATION_CORRUPT_FILE, message: 'x', recoverable: false }), false],
    [new SystemError('x'), true],
  ])('report qualification %#', (error, expected) => {
    expect(qualifiesForReport(error)).toBe(expected);
  });

  it('copies only safe members of a cause', () => {
    const cause = Object.assign(new Error('req'), { code: 'ERR_BAD', status: 500, config: { headers: { Authorization: 'Bearer x' } } });
    expect(safeCause(cause)).toEqual({ name: 'Error', message: 'req', stack: cause.stack, code: 'ERR_BAD', status: 500 });
  });

  it.each([
    ['  ', 'fb', 'fb'],
    ['texto', 'fb', 'texto'],
    [new Error('m'), 'fb', 'm'],
    // A command's error value gives its message; other objects still give their JSON.
    [{ Validation: 'campo' }, 'fb', 'campo'],
    [{ Internal: 'Failed after 3 retries (get_photo_folders): Arquivo de token não encontrado' }, 'fb', 'Failed after 3 retries (get_photo_folders): Arquivo de token não encontrado'],
    [{ Internal: '' }, 'fb', 'fb'],
    [{ Other: 'x' }, 'fb', '{"Other":"x"}'],
    [{ Internal: 'a', Io: 'b' }, 'fb', '{"Internal":"a","Io":"b"}'],
    [{}, 'fb', 'fb'],
    [[], 'fb', 'fb'],
    [{ message: ' ', error: 'e' }, 'fb', 'e'],
    [{ cause: { message: 'inner' } }, 'fb', 'inner'],
    [null, 'fb', 'fb'],
  ])('getErrorMessage(%j)', (value, fallback, expected) => {
    expect(getErrorMessage(value, fallback)).toBe(expected);
  });
});
