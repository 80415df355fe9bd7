export * from './base-error';
export * from './error-classes';
export * from './error-codes';
export * from './error-registry';
export * from './error-handler';
export * from './error-utils';
export { getErrorMessage, tError } from '@/utils/errorMessage';
